# Rules and the shared rule store: the static library zuvarules, linked by
# the server, the GUI and the watchdog.
add_library(zuvarules STATIC ${CMAKE_CURRENT_LIST_DIR}/rules.cpp)
target_link_libraries(zuvarules PUBLIC zuvaplugins zuvacommon)

zuva_test(rules_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/rules_test.cpp
    LIBS zuvarules
    LABELS rules)
add_dependencies(rules_test fx_module fx_module_internal)
