zuva_test(net_dmtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmtp_test.cpp
          LIBS zuvadmtp LABELS dmtp THREADS ARGS --gtest_filter=-DmtpForeignPeer.*:Dmtp2Guarded.*)
# The foreign peer needs a network namespace: a test of its own, so that CTest
# shows it skipped where none can be made.
zuva_test_run(net_dmtp_foreign_peer_test PROGRAM net_dmtp_test ARGS --gtest_filter=DmtpForeignPeer.*
              LABELS dmtp THREADS)
# DMTP/2.0's firewall exceptions need one as well.
zuva_test_run(net_dmtp2_firewall_test PROGRAM net_dmtp_test ARGS --gtest_filter=Dmtp2Guarded.*
              LABELS dmtp2 firewall THREADS)

# The job module of the end-to-end test; the test copies it beside its own
# `zuva` under the job services' module names.
zuva_plugin(dmtpstub EXT .zbd SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmtpstub_module.cpp)
zuva_test(net_dmtp_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmtp_server_test.cpp
          LIBS zuvacommon LABELS dmtp THREADS)
add_dependencies(net_dmtp_server_test zuva simline dmtpstub)
# DMTP/2.0 through the server program with the API library beside it.
zuva_test(net_dmtp2_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmtp2_server_test.cpp
          LIBS zuvacommon LABELS dmtp2 THREADS)
add_dependencies(net_dmtp2_server_test zuva simline dmtpstub zuvahttpapi)
# Hostile peers against the DMTP service of a running server; the foreign
# peer needs a network namespace and runs as a test of its own.
zuva_test(hostile_dmtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_dmtp_test.cpp
          LIBS zuvacommon LABELS hostile dmtp THREADS TIMEOUT 600
          ARGS --gtest_filter=-HostileDmtpForeign.*)
add_dependencies(hostile_dmtp_test zuva simline dmtpstub)
zuva_test_run(hostile_dmtp_foreign_test PROGRAM hostile_dmtp_test ARGS --gtest_filter=HostileDmtpForeign.*
              LABELS hostile dmtp THREADS)
