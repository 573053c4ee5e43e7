# The directory mirror against ldapsearch on the same private slapd.
zuva_program(directory_bench
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/directory_bench.cpp
                     ${CMAKE_SOURCE_DIR}/directory/tests/adsi_slapd.cpp
             LIBS zuvaadsi zuvadirectory zuvacommon zuvatestsupport ldap lber)
