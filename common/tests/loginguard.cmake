zuva_test(loginguard_test SOURCES loginguard_test.cpp LIBS zuvacommon LABELS login THREADS)
