tavrel_add_test(program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
                LIBS tavrel_loader tavrel_machine PkgConfig::SNDFILE)
add_dependencies(program_test tavrel)
