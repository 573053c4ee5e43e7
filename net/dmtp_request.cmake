# The DMTP job record's functions: linked by the server, the GUI and the
# dialog modules.
add_library(zuvadmtprecord STATIC ${CMAKE_CURRENT_LIST_DIR}/dmtp_request.cpp)
