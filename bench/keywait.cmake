# The time from a key on the simulated line to the runtime's key wait returning.
zuva_program(keywait_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/keywait_bench.cpp LIBS zuvaruntime zuvasimlinedriver)
add_dependencies(keywait_bench simline)
