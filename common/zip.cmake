# Zip archives are written through minizip.
pkg_check_modules(ZUVA_MINIZIP REQUIRED IMPORTED_TARGET minizip)
target_link_libraries(zuvacommon PUBLIC PkgConfig::ZUVA_MINIZIP)
