# The scheduler's watch and the control loop's daily restart on test clocks;
# the control loop runs in helper processes made of this program.
zuva_test(control_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp
    LIBS zuvacontrol
    LABELS server
    THREADS)
