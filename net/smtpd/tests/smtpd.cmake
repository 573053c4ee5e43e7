zuva_test(mime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_test.cpp
          LIBS zuvamime LABELS mime smtpd)
