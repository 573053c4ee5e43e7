zuva_test(membuf_test SOURCES membuf_test.cpp LIBS zuvacommon LABELS checksum)
