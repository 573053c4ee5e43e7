zuva_test(time_test SOURCES time_test.cpp LIBS zuvacommon LABELS time)
