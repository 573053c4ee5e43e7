zuva_test(files_test SOURCES files_test.cpp LIBS zuvacommon LABELS files)
zuva_plugin(versionprobe EXT .zbd SOURCES fixtures/versionprobe.cpp VERSION 3.0.26.34)
add_dependencies(files_test versionprobe)
