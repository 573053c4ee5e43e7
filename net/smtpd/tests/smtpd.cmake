zuva_test(mime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_test.cpp
          LIBS zuvamime LABELS mime smtpd)
zuva_test(mailjob_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailjob_test.cpp
          LIBS zuvamime LABELS smtpd)
zuva_test(smtpauth_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtpauth_test.cpp
          LIBS zuvamime LABELS smtpd)
