tavrel_add_test(dos_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dos_test.cpp LIBS tavrel_platform)
