# Job records in the dialog manager: event 16 and the release.
zuva_test(dmtpjob_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmtpjob_test.cpp
    LIBS zuvadialogmgr
    LABELS dmtp dialogmgr)
