tavrel_add_test(gus_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gus_memory_test.cpp LIBS tavrel_gus tavrel_machine)
