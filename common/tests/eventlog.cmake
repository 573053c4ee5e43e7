zuva_test(eventlog_test SOURCES eventlog_test.cpp LIBS zuvacommon LABELS eventlog)
