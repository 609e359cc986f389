tavrel_add_test(machine_core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
                LIBS tavrel_machine)
