tavrel_add_test(gus_card_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gus_card_test.cpp
                LIBS tavrel_machine)
