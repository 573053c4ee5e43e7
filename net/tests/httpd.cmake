zuva_test(net_httpreq_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpreq_test.cpp
          LIBS zuvahttpd LABELS http THREADS)
zuva_test(net_htaccess_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/htaccess_test.cpp
          LIBS zuvahttpd LABELS http)
zuva_test(net_httpd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpd_test.cpp
          LIBS zuvahttpd LABELS http THREADS ARGS --gtest_filter=-HttpForeignPeer.*)
# The foreign peer needs a network namespace: a test of its own, so that CTest
# shows it skipped where none can be made.
zuva_test_run(net_httpd_foreign_peer_test PROGRAM net_httpd_test ARGS --gtest_filter=HttpForeignPeer.*
              LABELS http THREADS)
# The same web server through the server program `zuva`.
zuva_test(net_httpd_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpd_server_test.cpp
          LIBS zuvahttpd LABELS http THREADS)
add_dependencies(net_httpd_server_test zuva)
# Hostile peers against the web server of a running `zuva`: smuggling, forged
# log lines, slow heads and large bodies from several loopback addresses.
zuva_test(hostile_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_http_test.cpp
          LIBS zuvahttpd LABELS hostile http THREADS TIMEOUT 600)
add_dependencies(hostile_http_test zuva)
# API hosts through the server program, with the API library beside it.
zuva_test(net_httpsys_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpsys_server_test.cpp
          LIBS zuvacommon LABELS httpapi THREADS)
add_dependencies(net_httpsys_server_test zuva zuvahttpapi)
# Hostile peers against the API layer: DMTP/2.0 in the test's process with
# short caps and time limit; a foreign peer in a network namespace (a test of
# its own, so that CTest shows it skipped where none can be made).
zuva_test(hostile_httpapi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_httpapi_test.cpp
          LIBS zuvadmtp LABELS hostile httpapi THREADS ARGS --gtest_filter=-ApiForeignPeer.*)
add_dependencies(hostile_httpapi_test zuvahttpapi)
zuva_test_run(hostile_httpapi_foreign_peer_test PROGRAM hostile_httpapi_test ARGS --gtest_filter=ApiForeignPeer.*
              LABELS hostile httpapi THREADS)
# API hosts behind a guarded chain in a network namespace of the test's own.
zuva_test(net_httpsys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpsys_test.cpp
          LIBS zuvahttpd LABELS httpapi firewall THREADS)
add_dependencies(net_httpsys_test zuvahttpapi)
# Spool files only ever sent as they are, cgi-bin files never sent, steps out
# of a host's folder refused, and the SSDP description port on its own folder:
# attacks on `zuva` over loopback (the SSDP port in a network namespace).
zuva_test(hostile_spool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_spool_test.cpp
          LIBS zuvacommon LABELS hostile http httpapi ssdp login THREADS)
add_dependencies(hostile_spool_test zuva zuvahttpapi kelvo)
# Windows logins on API hosts against a KDC and a slapd of the test's own,
# with curl --negotiate and --ntlm; spool files only behind a login.
pkg_check_modules(ZUVA_GSSAPI_CLIENT REQUIRED IMPORTED_TARGET krb5-gssapi)
zuva_test(net_login_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp
          ${CMAKE_SOURCE_DIR}/directory/tests/adsi_slapd.cpp
          LIBS zuvacommon PkgConfig::ZUVA_GSSAPI_CLIENT ldap lber LABELS login httpapi THREADS)
add_dependencies(net_login_test zuva zuvahttpapi)
# A stop against kept-alive connections and a page template that outlives
# the stop's wait, with two SQLite sources.
zuva_test(net_httpd_stop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpd_stop_test.cpp
          LIBS zuvahttpd zuvaodbctest LABELS http net THREADS TIMEOUT 120)
