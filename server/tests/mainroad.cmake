# End-to-end tests of the server program: the real `zuva` on a test root
# with simline.zba and the demo module.
zuva_test(server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
    LIBS zuvadialoglist zuvasimlinedriver zuvaodbctest zuvacommon
    LABELS server admission odbc
    TIMEOUT 600 THREADS
    ARGS --gtest_filter=-Server.CrashedDialogThread*)
add_dependencies(server_test zuva simline demo)
# The crash case on its own: the ThreadSanitizer build skips it (the crash
# handler logs inside the signal), and CTest shows that.
zuva_test_run(server_crash_test PROGRAM server_test ARGS --gtest_filter=Server.CrashedDialogThread*
              LABELS server admission THREADS)
