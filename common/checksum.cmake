# CRC-32 is computed by zlib.
find_package(ZLIB REQUIRED)
target_link_libraries(zuvacommon PUBLIC ZLIB::ZLIB)
