# The directory mirror: a static library below the web servers, which the
# server, the web server and the GUI link.
pkg_check_modules(ZUVA_ADSI_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_library(zuvaadsi STATIC ${CMAKE_CURRENT_LIST_DIR}/adsi.cpp)
target_link_libraries(zuvaadsi PUBLIC zuvadirectory zuvacommon PkgConfig::ZUVA_ADSI_SQLITE3 Threads::Threads)
