zuva_test(log_test SOURCES log_test.cpp LIBS zuvacommon LABELS log)
