# The interrupt path allocates nothing: the test counts every heap allocation of the process
# (operator new it replaces; malloc, calloc and realloc the link routes through it).
tavrel_add_test(interrupt_allocation_test
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/interrupt_allocation_test.cpp
                LIBS tavrel_player tavrel_loader tavrel_gus tavrel_driver tavrel_timer
                     tavrel_platform tavrel_machine)
target_link_options(interrupt_allocation_test PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc
                    -Wl,--wrap=realloc)
add_dependencies(interrupt_allocation_test testmod)
