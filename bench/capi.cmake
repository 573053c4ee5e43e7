# Calls at once through lindra.zba against the capisim program: answer
# latency, CPU per call, the largest number of calls in real time. Run by
# hand on the run build.
zuva_program(capi_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_bench.cpp LIBS zuvasimlinedriver zuvaaudio zuvacommon)
add_dependencies(capi_bench zuva lindra capisim testablauf)
