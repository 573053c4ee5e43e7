zuva_test(checksum_test SOURCES checksum_test.cpp LIBS zuvacommon LABELS checksum)
