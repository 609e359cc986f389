tavrel_add_test(compose_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compose_test.cpp
                LIBS tavrel_player tavrel_loader tavrel_machine)
# The tests read the module the build makes and run the composer.
add_dependencies(compose_test testmod tavrel-compose)
