# End-to-end tests of the server program: the real `zuva` on a test root
# with simline.zba and the demo module.
zuva_test(server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
    LIBS zuvadialoglist zuvasimlinedriver zuvaodbctest zuvacommon
    LABELS server admission odbc
    TIMEOUT 600 THREADS)
add_dependencies(server_test zuva simline demo)
