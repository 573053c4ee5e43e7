# The ODBC layer: a static library below the web servers, which the server,
# the web server's templates, the `sql` tool and the GUI link. It talks to
# the unixODBC driver manager.
#
# The installer library (libodbcinst) is linked as well although the layer
# calls none of it: the SQLite driver loads it by itself for every lookup of
# a data-source setting and unloads it again, which loses (leaks) its cache
# of the ini files each time. Held by the program, it stays loaded.
pkg_check_modules(ZUVA_ODBC REQUIRED IMPORTED_TARGET odbc odbcinst)
add_library(zuvaodbc STATIC ${CMAKE_CURRENT_LIST_DIR}/odbc.cpp)
target_link_libraries(zuvaodbc PUBLIC zuvacommon PkgConfig::ZUVA_ODBC
                      "-Wl,--push-state,--no-as-needed" -lodbcinst "-Wl,--pop-state" Threads::Threads)
