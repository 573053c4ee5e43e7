# The German texts of the DMTP status codes: linked by the server, the GUI
# and the dialog modules' runtime.
add_library(zuvadmtpstatus STATIC ${CMAKE_CURRENT_LIST_DIR}/dmtp_status.cpp)
