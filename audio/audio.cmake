# Audio files, MP3 output, the prompt cache and the text-to-speech binding:
# the static library zuvaaudio, linked by the server, the audio adapter, the
# dialog modules and the tools. Its tests carry the labels wav and tts.
find_library(ZUVA_MP3LAME_LIB mp3lame REQUIRED)

add_library(zuvaaudio STATIC
    ${CMAKE_CURRENT_LIST_DIR}/wav.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ttscache.cpp)
target_link_libraries(zuvaaudio PUBLIC zuvacommon ${ZUVA_MP3LAME_LIB})

zuva_test(wav_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wav_test.cpp
    LIBS zuvaaudio
    LABELS wav)

# Adapters that break one step of the binding each; built outside the
# program folder so that no plug-in scan finds them.
set(ZUVA_TTSFAKE_DIR ${CMAKE_BINARY_DIR}/testplugins)
foreach(fake good noinfo type1 noex initfail novoices)
  zuva_plugin(ttsfake_${fake} EXT .zba SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ttsfake.cpp)
  set_target_properties(ttsfake_${fake} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZUVA_TTSFAKE_DIR})
endforeach()
zuva_plugin(ttsfake_old EXT .zba SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ttsfake.cpp VERSION 2.9.0.0)
set_target_properties(ttsfake_old PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZUVA_TTSFAKE_DIR})
target_compile_definitions(ttsfake_noinfo PRIVATE FAKE_NO_GETINFO)
target_compile_definitions(ttsfake_type1 PRIVATE FAKE_TYPE=1)
target_compile_definitions(ttsfake_noex PRIVATE FAKE_NO_OUTPUTEX)
target_compile_definitions(ttsfake_initfail PRIVATE FAKE_INIT_FAILS)
target_compile_definitions(ttsfake_novoices PRIVATE FAKE_NO_VOICES)

zuva_test(tts_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tts_test.cpp
    LIBS zuvaaudio
    LABELS tts wav THREADS)
target_compile_definitions(tts_test PRIVATE ZUVA_TTSFAKE_DIR="${ZUVA_TTSFAKE_DIR}")
add_dependencies(tts_test ttsfake_good ttsfake_noinfo ttsfake_type1 ttsfake_noex ttsfake_initfail
                 ttsfake_novoices ttsfake_old ttsespeak)
