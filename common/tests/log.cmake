zuva_test(log_test SOURCES log_test.cpp LIBS zuvacommon LABELS log THREADS)
# The log lock's time-out under a shortened limit for the whole process, apart
# from the other log tests.
zuva_test(log_lock_test SOURCES log_lock_test.cpp LIBS zuvacommon LABELS log THREADS)
