# The listening services' firewall exceptions, in a network namespace.
zuva_test(net_fwexception_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fwexception_test.cpp
          LIBS zuvasmtpd zuvadmtp zuvassdp zuvahttpd LABELS firewall smtpd dmtp ssdp http THREADS)
