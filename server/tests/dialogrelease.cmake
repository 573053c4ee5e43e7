# The release of a dialog slot, with a test hook between its claim and the
# return of its resources.
zuva_test(dialogrelease_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogrelease_test.cpp
    LIBS zuvadialogmgr
    LABELS dialogmgr
    THREADS)
