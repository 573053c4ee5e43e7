find_library(ZUVA_CUPS_LIB_T cups REQUIRED)
# A private CUPS scheduler for the tests that print (here and elsewhere).
add_library(zuvacupstest STATIC ${CMAKE_CURRENT_LIST_DIR}/cupsd.cpp)
target_link_libraries(zuvacupstest PUBLIC zuvatestsupport ${ZUVA_CUPS_LIB_T})
zuva_test(print_test SOURCES print_test.cpp faxtestutil.cpp
          LIBS zuvafax zuvacupstest ${ZUVA_CUPS_LIB_T} LABELS print TIMEOUT 120)
