# The CGI runner: process handling, environment and output relay that the
# web front ends share; a small library of its own so that each front end
# links only this.
add_library(zuvacgi STATIC ${CMAKE_CURRENT_LIST_DIR}/cgi.cpp)
target_link_libraries(zuvacgi PUBLIC zuvanet)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/cgi.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/cgi.cmake)
endif()
