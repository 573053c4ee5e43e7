# Crash handler, crash files and log snapshot. The helpers crash on purpose
# and the test reads their dumps with gdb and the snapshot with unzip.
zuva_test(crash_test SOURCES crash_test.cpp LIBS zuvacommon LABELS crash)
