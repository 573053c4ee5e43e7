# Outgoing mail with its spool, the SMTP client with its spooler, and the
# POP3 client: one static library on the socket layer.
find_library(ZUVA_RESOLV_LIBRARY resolv REQUIRED)
set(_zuvamail_sources ${CMAKE_CURRENT_LIST_DIR}/mail.cpp)
foreach(_m smtpc pop3)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${_m}.cpp)
    list(APPEND _zuvamail_sources ${CMAKE_CURRENT_LIST_DIR}/${_m}.cpp)
  endif()
endforeach()
add_library(zuvamail STATIC ${_zuvamail_sources})
target_link_libraries(zuvamail PUBLIC zuvanet ${ZUVA_RESOLV_LIBRARY})

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/mail.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/mail.cmake)
endif()
