zuva_test(strings_test SOURCES strings_test.cpp LIBS zuvacommon LABELS strings)
