zuva_test(zip_test SOURCES zip_test.cpp LIBS zuvacommon LABELS checksum)
