# Outgoing mail with its spool, the SMTP client with its spooler, and the
# POP3 client: one static library on the socket layer.
find_library(ZUVA_RESOLV_LIBRARY resolv REQUIRED)
add_library(zuvamail STATIC
    ${CMAKE_CURRENT_LIST_DIR}/mail.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smtpc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pop3.cpp)
target_link_libraries(zuvamail PUBLIC zuvanet ${ZUVA_RESOLV_LIBRARY})

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/mail.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/mail.cmake)
endif()
