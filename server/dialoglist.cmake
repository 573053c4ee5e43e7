# The shared dialog list and dialog contexts: the static library
# zuvadialoglist, linked by the server and the GUI.
add_library(zuvadialoglist STATIC ${CMAKE_CURRENT_LIST_DIR}/dialoglist.cpp)
target_link_libraries(zuvadialoglist PUBLIC zuvamail zuvacommon)

zuva_test(dialoglist_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/dialoglist_test.cpp
    LIBS zuvadialoglist zuvasimlinedriver
    LABELS dialoglist THREADS)
add_dependencies(dialoglist_test simline)
