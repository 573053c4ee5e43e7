zuva_test(mail_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_test.cpp
          LIBS zuvamail LABELS mail THREADS)
zuva_test(smtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtp_test.cpp
          LIBS zuvamail LABELS smtpc mail THREADS)
# The dovecot cases need root (an account of their own): a test of their
# own, so that CTest shows them skipped without it.
zuva_test(pop3_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pop3_test.cpp
          LIBS zuvamail LABELS pop3 mail THREADS ARGS --gtest_filter=-Dovecot.*)
zuva_test_run(pop3_dovecot_test PROGRAM pop3_test ARGS --gtest_filter=Dovecot.*
              LABELS pop3 mail THREADS)
zuva_test(smtp_mx_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtp_mx_test.cpp
          LIBS zuvamail LABELS smtpc mail THREADS)
