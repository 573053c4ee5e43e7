zuva_test(faxgolden_test SOURCES faxgolden_test.cpp faxtestutil.cpp
          LIBS zuvafax PkgConfig::ZUVA_TIFF_T ZLIB::ZLIB LABELS faxpipe faximage TIMEOUT 900)
add_dependencies(faxgolden_test tessel)
