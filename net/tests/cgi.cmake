zuva_test(net_cgi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgi_test.cpp
          LIBS zuvacgi zuvahttpd LABELS cgi THREADS)
