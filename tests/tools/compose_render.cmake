tavrel_add_test(compose_render_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compose_render_test.cpp
                LIBS tavrel_player tavrel_loader tavrel_machine PkgConfig::SNDFILE)
# Renders the module the build makes through the test player.
add_dependencies(compose_render_test testmod tavrel)
