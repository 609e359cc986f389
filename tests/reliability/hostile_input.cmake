# Hostile files: cuts, counts and lengths at their edges, failed allocations, for UNI and MOD.
tavrel_add_test(hostile_input_test
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_input_test.cpp
                        ${PROJECT_SOURCE_DIR}/tests/loader/uni_fixture.cpp
                LIBS tavrel_player tavrel_loader tavrel_gus tavrel_driver tavrel_platform
                     tavrel_machine)
# The default module is one of the files.
add_dependencies(hostile_input_test testmod)
