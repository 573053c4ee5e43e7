# The directory mirror against a private slapd.
zuva_test(adsi_test SOURCES adsi_test.cpp adsi_slapd.cpp
          LIBS zuvaadsi zuvadirectory zuvacommon ldap lber
          LABELS directory THREADS)
