zuva_test(net_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp
          LIBS zuvanet LABELS net)
