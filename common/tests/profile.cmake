zuva_test(profile_test SOURCES profile_test.cpp LIBS zuvacommon LABELS profile)
