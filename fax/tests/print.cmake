find_library(ZUVA_CUPS_LIB_T cups REQUIRED)
zuva_test(print_test SOURCES print_test.cpp faxtestutil.cpp
          LIBS zuvafax ${ZUVA_CUPS_LIB_T} LABELS print TIMEOUT 120)
