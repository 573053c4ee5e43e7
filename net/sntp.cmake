# The SNTP client: a small library that the server program links.
add_library(zuvasntp STATIC ${CMAKE_CURRENT_LIST_DIR}/sntp.cpp)
target_link_libraries(zuvasntp PUBLIC zuvanet)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/sntp.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/sntp.cmake)
endif()
