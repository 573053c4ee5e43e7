# The SNTP client needs port 123 and its peers in a network namespace of its
# own: those cases are a test of their own, so that CTest shows them skipped
# where no namespace can be made.
zuva_test(net_sntp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sntp_test.cpp
          LIBS zuvasntp LABELS sntp net THREADS ARGS --gtest_filter=-SntpPeer.*)
zuva_test_run(net_sntp_peer_test PROGRAM net_sntp_test ARGS --gtest_filter=SntpPeer.*
              LABELS sntp net THREADS)
