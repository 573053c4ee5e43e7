zuva_test(net_cgi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgi_test.cpp
          LIBS zuvacgi zuvahttpd LABELS cgi THREADS)
# Programs, PHP scripts and templates through the server program, with
# php-cgi, curl and headless Chromium as the peers.
zuva_test(net_cgi_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgi_server_test.cpp
          LIBS zuvahttpd zuvaodbctest LABELS cgi template THREADS TIMEOUT 300)
add_dependencies(net_cgi_server_test zuva)
# Page templates over SQLite and a private PostgreSQL.
zuva_test(net_template_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/template_test.cpp
          LIBS zuvahttpd zuvaodbctest LABELS template TIMEOUT 300)
# The server's ambient capabilities stay its own: CGI programs and php-cgi
# start without them.
zuva_test(net_cgi_caps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgi_caps_test.cpp
          LIBS zuvahttpd LABELS cgi hostile THREADS TIMEOUT 120)
add_dependencies(net_cgi_caps_test zuva)
# CGI on an API host against the socket web server, in one `zuva` with the
# API library beside it.
zuva_test(net_httpsys_cgi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpsys_cgi_test.cpp
          LIBS zuvacommon LABELS httpapi cgi THREADS)
add_dependencies(net_httpsys_cgi_test zuva zuvahttpapi)
