# Audio files, MP3 output, the prompt cache and the text-to-speech binding:
# the static library zuvaaudio, linked by the server, the audio adapter, the
# dialog modules and the tools. Its tests carry the labels wav and tts.
find_library(ZUVA_MP3LAME_LIB mp3lame REQUIRED)

add_library(zuvaaudio STATIC
    ${CMAKE_CURRENT_LIST_DIR}/wav.cpp)
target_link_libraries(zuvaaudio PUBLIC zuvacommon ${ZUVA_MP3LAME_LIB})

zuva_test(wav_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wav_test.cpp
    LIBS zuvaaudio
    LABELS wav)
