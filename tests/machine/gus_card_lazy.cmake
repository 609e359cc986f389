# The card's lazy rendering against rendering everything at every access.
tavrel_add_test(gus_card_lazy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gus_card_lazy_test.cpp
                LIBS tavrel_machine)
