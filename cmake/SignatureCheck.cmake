# Compile-time check of plug-in export signatures, run by CTest with
#   cmake -DCXX=<compiler> -DSTD=<-std option> -DINCLUDE=<source root>
#         -DSOURCE=<fixture> -P SignatureCheck.cmake
# The fixture holds cases CASE_<export>_<kind> (each an `#if defined(...)`
# or `#elif defined(...)` line). Each case must compile with WRONG=0 and
# must fail with WRONG=1 with an error that names <export>, so a case fails
# for its signature alone and not for a broken include or a typo.
foreach(var CXX STD INCLUDE SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "SignatureCheck: ${var} not given")
  endif()
endforeach()

file(STRINGS ${SOURCE} lines REGEX "^#(el)?if defined\\(CASE_[A-Za-z0-9]+_[a-z]+\\)")
set(cases "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "CASE_[A-Za-z0-9]+_[a-z]+" c "${line}")
  list(APPEND cases ${c})
endforeach()
if(NOT cases)
  message(FATAL_ERROR "SignatureCheck: no case found in ${SOURCE}")
endif()

set(failed "")
foreach(c IN LISTS cases)
  string(REGEX REPLACE "^CASE_([A-Za-z0-9]+)_[a-z]+$" "\\1" export "${c}")
  foreach(wrong 0 1)
    execute_process(
        COMMAND ${CXX} ${STD} -fsyntax-only -Wall -Wextra -D_GNU_SOURCE -I${INCLUDE}
                -D${c} -DWRONG=${wrong} -x c++ ${SOURCE}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(wrong EQUAL 0 AND NOT rc EQUAL 0)
      list(APPEND failed "${c}: the declared signature does not compile:\n${out}")
    elseif(wrong EQUAL 1 AND rc EQUAL 0)
      list(APPEND failed "${c}: a wrong signature of ${export} compiles")
    elseif(wrong EQUAL 1 AND NOT out MATCHES "error[^\n]*[^A-Za-z0-9_]${export}[^A-Za-z0-9_]")
      list(APPEND failed "${c}: fails, but not on ${export}:\n${out}")
    else()
      message(STATUS "${c} WRONG=${wrong}: as expected")
    endif()
  endforeach()
endforeach()

if(failed)
  string(JOIN "\n" text ${failed})
  message(FATAL_ERROR "${text}")
endif()
