tavrel_add_test(gf1_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gf1_test.cpp LIBS tavrel_gus tavrel_machine)
