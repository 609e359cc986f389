tavrel_add_test(pit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pit_test.cpp LIBS tavrel_machine)
tavrel_add_test(display_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_test.cpp
                LIBS tavrel_machine)
