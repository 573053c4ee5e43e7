zuva_test(csection_test SOURCES csection_test.cpp LIBS zuvacommon LABELS csection THREADS
          ARGS --gtest_filter=-CSectionLeave.*)
# Unlocking a section it does not hold is what ThreadSanitizer reports, so the
# ThreadSanitizer build skips these cases: a test of their own shows it.
zuva_test_run(csection_leave_test PROGRAM csection_test ARGS --gtest_filter=CSectionLeave.*
              LABELS csection THREADS)
# A plug-in whose copy of the library is unloaded while it has owner entries.
zuva_plugin(csection_unload_plugin EXT .so SOURCES csection_unload_plugin.cpp LIBS zuvacommon)
add_dependencies(csection_test csection_unload_plugin)

# One restart flag per process: the same test as a program that exports the
# flag's accessor (as the server does) and as one that does not. Both load a
# small plug-in whose own copy of the library times out a lock.
zuva_plugin(csection_flag_plugin EXT .so SOURCES csection_flag_plugin.cpp LIBS zuvacommon)

zuva_test(csection_flag_shared_test SOURCES csection_flag_test.cpp LIBS zuvacommon
          LABELS csection THREADS)
target_compile_definitions(csection_flag_shared_test PRIVATE ZT_SHARED_RESTART_FLAG=1)
zuva_export_restart_flag(csection_flag_shared_test)
add_dependencies(csection_flag_shared_test csection_flag_plugin)

zuva_test(csection_flag_own_test SOURCES csection_flag_test.cpp LIBS zuvacommon
          LABELS csection THREADS)
target_compile_definitions(csection_flag_own_test PRIVATE ZT_SHARED_RESTART_FLAG=0)
add_dependencies(csection_flag_own_test csection_flag_plugin)
