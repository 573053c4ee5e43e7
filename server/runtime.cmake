# The dialog runtime: the service functions of the dialog context (prompts,
# keys, recording, recognition, database and directory lookups). The static
# library zuvaruntime, linked by the server.
add_library(zuvaruntime STATIC ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp)
target_link_libraries(zuvaruntime PUBLIC zuvaplugins zuvadialoglist zuvaaudio zuvaodbc zuvaadsi zuvafax
                      zuvacommon Threads::Threads)
# The server's dialog manager installs the services and its event callback
# writes recordings through them.
target_link_libraries(zuvadialogmgr PUBLIC zuvaruntime)
