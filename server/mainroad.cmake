# The server program `zuva`: call admission and the dialog manager (static
# library zuvadialogmgr), start-up and control loop (zuvacontrol).
add_library(zuvadialogmgr STATIC
    ${CMAKE_CURRENT_LIST_DIR}/admission.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogmgr.cpp)
target_link_libraries(zuvadialogmgr PUBLIC zuvaruntime zuvarules zuvaplugins zuvadialoglist zuvaodbc zuvaaudio
                      zuvacommon zuvapower zuvassdp zuvadmtp zuvasmtpd ${CMAKE_DL_LIBS})

add_library(zuvacontrol STATIC ${CMAKE_CURRENT_LIST_DIR}/control.cpp)
target_link_libraries(zuvacontrol PUBLIC zuvadialogmgr zuvaadsi zuvahttpd zuvamail zuvasntp zuvafirewall zuvacommon)

zuva_program(zuva SOURCES ${CMAKE_CURRENT_LIST_DIR}/zuva.cpp LIBS zuvacontrol)
zuva_export_restart_flag(zuva)
zuva_export_login_guard(zuva)
# The server binds simline.zba and the demo module in `make run` and in its tests.
add_dependencies(zuva simline demo)
