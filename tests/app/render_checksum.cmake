# Whole-song renders through the test player, compared with recorded checksums.
tavrel_add_test(render_checksum_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_checksum_test.cpp
                LIBS tavrel_player tavrel_loader tavrel_driver tavrel_machine PkgConfig::SNDFILE)
add_dependencies(render_checksum_test tavrel testmod tavrel-convert)
