tavrel_add_test(program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
                LIBS tavrel_loader tavrel_machine PkgConfig::SNDFILE)
add_dependencies(program_test tavrel)
add_test(NAME TestPlayer.RealTerminal
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/terminal_test.sh $<TARGET_FILE:tavrel>
                 ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(TestPlayer.RealTerminal PROPERTIES TIMEOUT 60 SKIP_REGULAR_EXPRESSION "SKIP:")
