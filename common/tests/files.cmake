zuva_test(files_test SOURCES files_test.cpp LIBS zuvacommon LABELS files
          ARGS --gtest_filter=-Files.TemporaryFolderNobodyElseCanTakeFirst)
# A temporary folder that a local user took first changes nothing: part of
# the installation's safety as well.
zuva_test_run(files_temp_taken_test PROGRAM files_test
              ARGS --gtest_filter=Files.TemporaryFolderNobodyElseCanTakeFirst LABELS files install)
zuva_plugin(versionprobe EXT .zbd SOURCES fixtures/versionprobe.cpp VERSION 3.0.26.34)
add_dependencies(files_test versionprobe)
