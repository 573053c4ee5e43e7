zuva_test(log_test SOURCES log_test.cpp LIBS zuvacommon LABELS log THREADS)
# The log lock's half-minute time-out, apart so it runs beside the others.
zuva_test(log_lock_test SOURCES log_lock_test.cpp LIBS zuvacommon LABELS log THREADS)
