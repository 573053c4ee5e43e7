# log: rotated logs are zipped with minizip.
pkg_check_modules(ZUVA_LOG_MINIZIP REQUIRED minizip)
target_include_directories(zuvacommon PRIVATE ${ZUVA_LOG_MINIZIP_INCLUDE_DIRS})
target_link_libraries(zuvacommon PUBLIC ${ZUVA_LOG_MINIZIP_LIBRARIES})
