# The dialog runtime's service functions against the simulated line, the
# espeak-ng adapter and a recognizer of its own.
zuva_plugin(runtime_recognizer EXT .so SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_recognizer.cpp
            LIBS zuvacommon)
set_target_properties(runtime_recognizer PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${ZUVA_BIN_DIR}/.fixtures)
# A dialog body built like a module, for the ending of dialog threads.
zuva_plugin(runtime_endmodule EXT .so SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_endmodule.cpp
            LIBS zuvacommon)
set_target_properties(runtime_endmodule PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${ZUVA_BIN_DIR}/.fixtures)

zuva_test(runtime_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
    LIBS zuvaruntime zuvasimlinedriver zuvaodbctest
    LABELS runtime THREADS)
add_dependencies(runtime_test simline ttsespeak runtime_recognizer runtime_endmodule testablauf)
# The recording tests see the runtime's fsync calls.
target_link_options(runtime_test PRIVATE -Wl,--wrap=fsync)

zuva_test(runtime_directory_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_directory_test.cpp ${CMAKE_SOURCE_DIR}/directory/tests/adsi_slapd.cpp
    LIBS zuvaruntime ldap lber
    LABELS runtime THREADS)

# End to end through the server program and the scripted dialog.
zuva_test(runtime_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_server_test.cpp
    LIBS zuvaodbctest zuvasimlinedriver zuvacommon
    LABELS runtime THREADS
    ARGS --gtest_filter=-RuntimeServer.Crash*)
add_dependencies(runtime_server_test zuva simline testablauf ttsespeak)
# The crash case on its own, skipped in the ThreadSanitizer build.
zuva_test_run(runtime_server_crash_test PROGRAM runtime_server_test ARGS --gtest_filter=RuntimeServer.Crash*
              LABELS runtime THREADS)
