zuva_test(process_test SOURCES process_test.cpp LIBS zuvacommon LABELS process THREADS
          ARGS --gtest_filter=-Process.ChildrenStartWithoutAmbientCapabilities)
# Children get none of the starter's ambient capabilities.
zuva_test_run(process_ambient_test PROGRAM process_test
              ARGS --gtest_filter=Process.ChildrenStartWithoutAmbientCapabilities
              LABELS process hostile THREADS)
