zuva_test(net_dmtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmtp_test.cpp
          LIBS zuvadmtp LABELS dmtp THREADS)
