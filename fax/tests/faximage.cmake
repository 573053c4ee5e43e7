pkg_check_modules(ZUVA_TIFF_T REQUIRED IMPORTED_TARGET libtiff-4)
zuva_test(faximage_test SOURCES faximage_test.cpp faxtestutil.cpp
          LIBS zuvafax PkgConfig::ZUVA_TIFF_T LABELS faximage)
