# The Qt layer of the common runtime (common/gui: static library zuvacommongui).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/gui)
