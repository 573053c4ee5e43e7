# The spooler draining spool files into smtp-sink against smtp-source.
zuva_program(mail_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_bench.cpp LIBS zuvamail)
