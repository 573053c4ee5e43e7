zuva_test(mime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_test.cpp
          LIBS zuvamime LABELS mime smtpd)
zuva_test(mailjob_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailjob_test.cpp
          LIBS zuvamime LABELS smtpd)
zuva_test(smtpauth_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtpauth_test.cpp
          LIBS zuvamime LABELS smtpd)
zuva_test(smtpd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtpd_test.cpp
          LIBS zuvasmtpd LABELS smtpd THREADS ARGS --gtest_filter=-SmtpdForeignPeer.*)
# The foreign peer needs a network namespace: a test of its own, so that CTest
# shows it skipped where none can be made.
zuva_test_run(smtpd_foreign_peer_test PROGRAM smtpd_test ARGS --gtest_filter=SmtpdForeignPeer.*
              LABELS smtpd THREADS)
# Through the real server, with the DMTP tests' stub job module as ortel.zbd.
zuva_test(smtpd_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtpd_server_test.cpp
          LIBS zuvacommon LABELS smtpd THREADS ARGS --gtest_filter=-SmtpdServerForeignPeer.*)
add_dependencies(smtpd_server_test zuva simline dmtpstub)
zuva_test_run(smtpd_server_foreign_peer_test PROGRAM smtpd_server_test
              ARGS --gtest_filter=SmtpdServerForeignPeer.* LABELS smtpd THREADS)
# Hostile peers against a running `zuva`; the foreign peer needs a network
# namespace, so it is a test of its own that CTest shows skipped where none
# can be made.
zuva_test(hostile_smtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_smtp_test.cpp
          LIBS zuvacommon LABELS hostile smtp THREADS TIMEOUT 600
          ARGS --gtest_filter=-HostileSmtpForeignPeer.*)
add_dependencies(hostile_smtp_test zuva simline dmtpstub)
zuva_test_run(hostile_smtp_foreign_peer_test PROGRAM hostile_smtp_test
              ARGS --gtest_filter=HostileSmtpForeignPeer.* LABELS hostile smtp THREADS)
