# UUIDs come from libuuid.
pkg_check_modules(ZUVA_UUID REQUIRED IMPORTED_TARGET uuid)
target_link_libraries(zuvacommon PUBLIC PkgConfig::ZUVA_UUID)
