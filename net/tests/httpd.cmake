zuva_test(net_httpreq_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpreq_test.cpp
          LIBS zuvahttpd LABELS http THREADS)
zuva_test(net_htaccess_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/htaccess_test.cpp
          LIBS zuvahttpd LABELS http)
zuva_test(net_httpd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpd_test.cpp
          LIBS zuvahttpd LABELS http THREADS)
