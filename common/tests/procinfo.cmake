zuva_test(procinfo_test SOURCES procinfo_test.cpp LIBS zuvacommon LABELS ipc procinfo THREADS)
