tavrel_add_test(gus_driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gus_driver_test.cpp LIBS tavrel_gus tavrel_machine)
