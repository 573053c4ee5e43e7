# MP3 output: the library's in-process conversion against the lame program
# on the same 10-minute recording (not run by the tests).
zuva_program(bench_mp3 SOURCES ${CMAKE_CURRENT_LIST_DIR}/mp3_bench.cpp LIBS zuvaaudio)
