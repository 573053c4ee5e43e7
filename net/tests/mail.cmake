zuva_test(mail_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_test.cpp
          LIBS zuvamail LABELS mail THREADS)
zuva_test(smtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtp_test.cpp
          LIBS zuvamail LABELS smtpc mail THREADS)
zuva_test(pop3_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pop3_test.cpp
          LIBS zuvamail LABELS pop3 mail THREADS)
zuva_test(smtp_mx_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtp_mx_test.cpp
          LIBS zuvamail LABELS smtpc mail THREADS)
