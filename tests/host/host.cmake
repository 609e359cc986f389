tavrel_add_test(host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp LIBS tavrel_host)
