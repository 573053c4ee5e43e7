# The temporary firewall exceptions of the server's listening ports, which
# every service that listens links.
add_library(zuvafwexception STATIC ${CMAKE_CURRENT_LIST_DIR}/fwexception.cpp)
target_link_libraries(zuvafwexception PUBLIC zuvafirewall zuvacommon)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/fwexception.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/fwexception.cmake)
endif()
