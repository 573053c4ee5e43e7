find_package(ZLIB REQUIRED)
zuva_test(faxdoc_test SOURCES faxdoc_test.cpp faxtestutil.cpp
          LIBS zuvafax PkgConfig::ZUVA_TIFF_T ZLIB::ZLIB LABELS faxdoc)
