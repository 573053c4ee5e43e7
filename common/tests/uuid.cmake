zuva_test(uuid_test SOURCES uuid_test.cpp LIBS zuvacommon LABELS checksum)
