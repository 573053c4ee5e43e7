zuva_test(binlog_test SOURCES binlog_test.cpp LIBS zuvacommon LABELS binlog THREADS)
