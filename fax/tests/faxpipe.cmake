zuva_test(faxpipe_test SOURCES faxpipe_test.cpp faxtestutil.cpp
          LIBS zuvafax PkgConfig::ZUVA_TIFF_T LABELS faxpipe)
add_dependencies(faxpipe_test tessel)
