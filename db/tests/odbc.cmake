# Databases for tests: ODBC files under a test's root and a private
# PostgreSQL cluster. Later tests that need a database link this too.
add_library(zuvaodbctest STATIC ${CMAKE_CURRENT_LIST_DIR}/odbc_testdb.cpp)
target_link_libraries(zuvaodbctest PUBLIC zuvatestsupport)
# Its SQLite data sources load the NOW() extension.
add_dependencies(zuvaodbctest zuvasqlite)

zuva_test(odbc_test SOURCES odbc_test.cpp LIBS zuvaodbc zuvaodbctest LABELS odbc TIMEOUT 300 THREADS)
