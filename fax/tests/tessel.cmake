zuva_test(tessel_test SOURCES tessel_test.cpp faxtestutil.cpp
          LIBS zuvafax PkgConfig::ZUVA_TIFF_T LABELS tessel THREADS)
add_dependencies(tessel_test tessel)
