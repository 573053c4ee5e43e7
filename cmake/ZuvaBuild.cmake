# Build rules shared by every folder of the suite.
#
# ZUVA_CONFIG selects the configuration:
#   test - -O1 -g with AddressSanitizer and UndefinedBehaviorSanitizer
#   run  - -O2 -g
# Symbols are hidden by default; exports are marked with ZUVA_EXPORT
# (common/sysdefs.h). Plug-ins and shared libraries link the common library
# statically and keep its symbols to themselves (--exclude-libs,ALL), so every
# linked copy has its own log, lock and profile state.

set(ZUVA_CONFIG "test" CACHE STRING "Build configuration: test or run")
set_property(CACHE ZUVA_CONFIG PROPERTY STRINGS test run)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

set(ZUVA_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${ZUVA_BIN_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${ZUVA_BIN_DIR})
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

add_compile_options(-Wall -Wextra -g -D_GNU_SOURCE)
if(ZUVA_CONFIG STREQUAL "test")
  set(ZUVA_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
  add_compile_options(-O1 ${ZUVA_SANITIZE})
  add_link_options(${ZUVA_SANITIZE})
  add_compile_definitions(ZUVA_TEST_BUILD=1)
elseif(ZUVA_CONFIG STREQUAL "run")
  add_compile_options(-O2)
else()
  message(FATAL_ERROR "ZUVA_CONFIG must be test or run, not '${ZUVA_CONFIG}'")
endif()

include_directories(${CMAKE_SOURCE_DIR})

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# zuva_program(name SOURCES ... LIBS ...): a program of the suite.
function(zuva_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# zuva_plugin(name EXT .zbd SOURCES ... LIBS ...): a plug-in loaded with dlopen,
# named <name><ext> without the "lib" prefix.
function(zuva_plugin name)
  cmake_parse_arguments(A "" "EXT" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX "${A_EXT}")
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-z,defs)
endfunction()

# zuva_shared_library(name SOURCES ... LIBS ...): lib<name>.so with the
# common library kept private.
function(zuva_shared_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-z,defs)
endfunction()

# zuva_test(name SOURCES ... LIBS ... LABELS ... [TIMEOUT s] [RUN_SERIAL]):
# one GoogleTest program, registered as one CTest test. The test main of
# testsupport gives each test program its own ZUVA_ROOT and TZ=Europe/Berlin.
function(zuva_test name)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zuvatestsupport Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
      LABELS "${A_LABELS}"
      TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "TZ=Europe/Berlin;ZUVA_BIN_DIR=${ZUVA_BIN_DIR};ZUVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# zuva_script_test(name COMMAND ... LABELS ... [TIMEOUT s]): an end-to-end
# script run by CTest (Python scripts use /usr/bin/python3).
function(zuva_script_test name)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
      LABELS "${A_LABELS}"
      TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "TZ=Europe/Berlin;ZUVA_BIN_DIR=${ZUVA_BIN_DIR};ZUVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# zuva_collect(): the body of a folder's CMakeLists.txt that only gathers its
# parts: every <part>.cmake fragment of the folder is included, then every
# subfolder with a CMakeLists.txt is added. New modules add a fragment or a
# subfolder and touch no shared file.
macro(zuva_collect)
  file(GLOB _zuva_frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _zuva_frags)
  foreach(_frag IN LISTS _zuva_frags)
    include(${_frag})
  endforeach()
  file(GLOB _zuva_subs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _zuva_subs)
  foreach(_sub IN LISTS _zuva_subs)
    if(IS_DIRECTORY ${_sub} AND EXISTS ${_sub}/CMakeLists.txt)
      add_subdirectory(${_sub})
    endif()
  endforeach()
endmacro()
