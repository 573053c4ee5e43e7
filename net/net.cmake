# The socket layer and the hosts file: one static library that every network
# service of the server links.
find_package(OpenSSL 3 REQUIRED)
add_library(zuvanet STATIC
    ${CMAKE_CURRENT_LIST_DIR}/socket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/listener.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hosts.cpp)
target_link_libraries(zuvanet PUBLIC zuvacommon OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/net.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/net.cmake)
endif()
