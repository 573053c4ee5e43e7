zuva_test(process_test SOURCES process_test.cpp LIBS zuvacommon LABELS process THREADS)
