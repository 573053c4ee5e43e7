zuva_test(net_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp
          LIBS zuvanet LABELS net THREADS)
zuva_test(net_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
          LIBS zuvanet LABELS net THREADS)
zuva_test(net_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_test.cpp
          LIBS zuvanet LABELS net THREADS)
zuva_test(net_hosts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hosts_test.cpp
          LIBS zuvanet LABELS hosts net THREADS)
zuva_test(net_listener_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/listener_test.cpp
          LIBS zuvanet LABELS net hostile THREADS)
