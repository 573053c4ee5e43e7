zuva_test(net_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp
          LIBS zuvanet LABELS net THREADS)
zuva_test(net_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
          LIBS zuvanet LABELS net THREADS)
zuva_test(net_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_test.cpp
          LIBS zuvanet LABELS net THREADS)
zuva_test(net_hosts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hosts_test.cpp
          LIBS zuvanet LABELS hosts net THREADS)
# The foreign-peer case needs a network namespace: a run of its own, so that
# a machine without one shows it skipped.
zuva_test(net_listener_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/listener_test.cpp
          LIBS zuvanet LABELS net hostile THREADS
          ARGS --gtest_filter=-Listener.ForeignPeersAreClosedUnlessAdmitted:Listener.IPv6PeersAreCountedPerSlash64)
zuva_test_run(net_listener_foreign_test PROGRAM net_listener_test
              ARGS --gtest_filter=Listener.ForeignPeersAreClosedUnlessAdmitted LABELS net hostile THREADS)
zuva_test_run(net_listener_ipv6_test PROGRAM net_listener_test
              ARGS --gtest_filter=Listener.IPv6PeersAreCountedPerSlash64 LABELS net hostile THREADS)
