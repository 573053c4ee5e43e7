# End to end through the server program, the simulated line and the
# scripted dialog: fax reception and the dialog runtime's call services.
zuva_test(calls_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/calls_test.cpp
    LIBS zuvasimlinedriver zuvafax zuvacommon
    LABELS calls
    TIMEOUT 600)
add_dependencies(calls_test zuva simline testablauf demo tessel)
