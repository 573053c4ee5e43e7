# What the job services (DMTP, SMTP server) share: callback, ring record, log line.
add_library(zuvajobservice STATIC ${CMAKE_CURRENT_LIST_DIR}/jobservice.cpp)
target_link_libraries(zuvajobservice PUBLIC zuvacommon ${CMAKE_DL_LIBS})
