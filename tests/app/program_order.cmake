# The test player's start-up and shutdown order, watched at the card's ports.
tavrel_add_test(program_order_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_order_test.cpp
                ${PROJECT_SOURCE_DIR}/app/program.cpp
                LIBS tavrel_player tavrel_loader tavrel_gus tavrel_driver tavrel_timer
                     tavrel_platform tavrel_machine)
add_dependencies(program_order_test testmod)
