# Mail intake of the SMTP server against smtp-sink.
zuva_program(smtpd_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtpd_bench.cpp LIBS zuvasmtpd)
