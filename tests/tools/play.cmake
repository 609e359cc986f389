tavrel_add_test(play_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/play_test.cpp
                LIBS tavrel_host PkgConfig::SNDFILE)
add_dependencies(play_test tavrel-play)

# A real terminal: tavrel-play in a tmux pane, its status line, pause and quit, and the
# terminal's settings afterwards. Skipped where tmux is missing.
add_test(NAME play_terminal
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/play_terminal_test.sh $<TARGET_FILE:tavrel-play>
                 ${CMAKE_BINARY_DIR}/bin/testmod.uni)
set_tests_properties(play_terminal PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
