# Plug-in scan and the binding of adapters and dialog modules: the static
# library zuvaplugins, linked by the server, the GUI and the watchdog.
add_library(zuvaplugins STATIC ${CMAKE_CURRENT_LIST_DIR}/plugins.cpp ${CMAKE_CURRENT_LIST_DIR}/modulebind.cpp)
target_link_libraries(zuvaplugins PUBLIC zuvadialoglist zuvaaudio zuvacommon ${CMAKE_DL_LIBS})

# Fixture plug-ins of the tests. They are built into the hidden folder
# bin/.fixtures, which the plug-in scan of a program in bin/ never enters;
# the tests copy them into trees of their own under the right extensions.
set(ZUVA_FIXTURE_DIR ${ZUVA_BIN_DIR}/.fixtures)
function(zuva_fixture name source)
  cmake_parse_arguments(A "NOVERSION" "VERSION" "DEFINES" ${ARGN})
  if(A_NOVERSION)
    add_library(${name} MODULE ${source})
    target_link_libraries(${name} PRIVATE zuvacommon)
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL ${ZUVA_NO_UNDEFINED})
  else()
    zuva_plugin(${name} EXT .so SOURCES ${source} LIBS zuvacommon VERSION "${A_VERSION}")
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${ZUVA_FIXTURE_DIR})
  target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  set_property(GLOBAL APPEND PROPERTY ZUVA_FIXTURES ${name})
endfunction()

set(_fx ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures)
zuva_fixture(fx_module ${_fx}/fixture_module.cpp DEFINES
    "FIXTURE_NAME=\"Fixture Voicemail\"" FIXTURE_FLAGS=0x20200 FIXTURE_START=1 FIXTURE_START_REQUEST=1)
zuva_fixture(fx_module_twin ${_fx}/fixture_module.cpp DEFINES
    "FIXTURE_NAME=\"Fixture Voicemail\"" FIXTURE_FLAGS=0x80200 FIXTURE_START=1 FIXTURE_START_REQUEST=0)
zuva_fixture(fx_module_nostart ${_fx}/fixture_module.cpp DEFINES
    "FIXTURE_NAME=\"Fixture No Start\"" FIXTURE_FLAGS=0x20200 FIXTURE_START=0 FIXTURE_START_REQUEST=0)
zuva_fixture(fx_module_internal ${_fx}/fixture_module.cpp DEFINES
    "FIXTURE_NAME=\"Fixture Queue\"" FIXTURE_FLAGS=0x2802 FIXTURE_START=1 FIXTURE_START_REQUEST=0)
zuva_fixture(fx_adapter ${_fx}/fixture_adapter.cpp DEFINES
    "FIXTURE_NAME=\"Fixture Line\"" FIXTURE_KIND=1 FIXTURE_NO_CALLBACK=0)
zuva_fixture(fx_adapter_noversion ${_fx}/fixture_adapter.cpp NOVERSION DEFINES
    "FIXTURE_NAME=\"Fixture Line Unversioned\"" FIXTURE_KIND=1 FIXTURE_NO_CALLBACK=0)
zuva_fixture(fx_adapter_nocallback ${_fx}/fixture_adapter.cpp DEFINES
    "FIXTURE_NAME=\"Fixture Line Without Callback\"" FIXTURE_KIND=1 FIXTURE_NO_CALLBACK=1)
zuva_fixture(fx_adapter_old ${_fx}/fixture_adapter.cpp VERSION 2.9.0.0 DEFINES
    "FIXTURE_NAME=\"Fixture Line Old\"" FIXTURE_KIND=1 FIXTURE_NO_CALLBACK=0)
zuva_fixture(fx_adapter_kind9 ${_fx}/fixture_adapter.cpp DEFINES
    "FIXTURE_NAME=\"Fixture Kind Nine\"" FIXTURE_KIND=9 FIXTURE_NO_CALLBACK=0)
zuva_fixture(fx_recognizer ${_fx}/fixture_recognizer.cpp)

zuva_test(plugins_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/plugins_test.cpp
    LIBS zuvaplugins
    LABELS plugins adapter
    ARGS --gtest_filter=-Plugins.PluginsOthersCanChangeAreNotLoaded)
# What a member of the suite's group cannot make the server load: part of
# the installation's safety as well.
zuva_test_run(plugins_trust_test PROGRAM plugins_test ARGS --gtest_filter=Plugins.PluginsOthersCanChangeAreNotLoaded
              LABELS plugins adapter install)
get_property(_fixtures GLOBAL PROPERTY ZUVA_FIXTURES)
add_dependencies(plugins_test simline ttsfake_good ${_fixtures})

# A plug-in export defined with a signature other than its header's does not
# compile: every kind's exports, each right and wrong.
zuva_script_test(plugin_exports_test
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSTD=${CMAKE_CXX20_STANDARD_COMPILE_OPTION}
            -DINCLUDE=${CMAKE_SOURCE_DIR} -DSOURCE=${_fx}/export_signatures.cpp
            -P ${CMAKE_SOURCE_DIR}/cmake/SignatureCheck.cmake
    LABELS plugins)
