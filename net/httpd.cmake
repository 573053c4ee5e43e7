# The socket web server: request reading and its variables, host choice,
# dates, ranges, error pages, host profiles, request paths, listeners,
# static files and page templates; one static library on the socket layer.
add_library(zuvahttpd STATIC
    ${CMAKE_CURRENT_LIST_DIR}/httpreq.cpp
    ${CMAKE_CURRENT_LIST_DIR}/htaccess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/template.cpp
    ${CMAKE_CURRENT_LIST_DIR}/httphost.cpp
    ${CMAKE_CURRENT_LIST_DIR}/httpd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/httpsys.cpp)
target_link_libraries(zuvahttpd PUBLIC zuvacgi zuvamail zuvaodbc zuvanet zuvaadsi zuvafirewall zuvafwexception)
# the API library beside the program, which the server binds at run time
add_dependencies(zuvahttpd zuvahttpapi)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/httpd.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/httpd.cmake)
endif()
