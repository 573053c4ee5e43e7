# faxbench: PDF to fax pages through tessel and the fax writers against
# ghostscript and pdftoppm, and MH/SFF coding against tiffcp. Not a test.
pkg_check_modules(ZUVA_BENCH_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
zuva_program(faxbench SOURCES faxbench.cpp LIBS zuvafax PkgConfig::ZUVA_BENCH_TIFF)
add_dependencies(faxbench tessel)
