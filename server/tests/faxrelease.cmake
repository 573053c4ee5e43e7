# The fax buffer of a released dialog stays with its call until the call's
# end is reported, with a test hook inside the call's data event.
zuva_test(faxrelease_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/faxrelease_test.cpp
    LIBS zuvadialogmgr
    LABELS faxpipe dialogmgr)
