zuva_test(net_ssdp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssdp_test.cpp
          LIBS zuvassdp LABELS ssdp ARGS --gtest_filter=-SsdpNamespace.*)
# Sockets only in network namespaces of their own (loopback up, nothing on
# the machine's interfaces): a test of its own, so that CTest shows it
# skipped where none can be made.
zuva_test_run(net_ssdp_namespace_test PROGRAM net_ssdp_test ARGS --gtest_filter=SsdpNamespace.*
              LABELS ssdp THREADS)
# Through the server program `zuva` and the real peers gssdp-discover and
# curl, in a network namespace of its own.
zuva_test(net_ssdp_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssdp_server_test.cpp
          LIBS zuvassdp LABELS ssdp THREADS)
add_dependencies(net_ssdp_server_test zuva)
