find_package(OpenSSL REQUIRED)
zuva_test(scramble_test SOURCES scramble_test.cpp LIBS zuvacommon OpenSSL::Crypto LABELS scramble)
