# Shutdown on SIGINT, SIGTERM and SIGHUP in both players. Their test builds report, as the
# machine is switched off, how the program left the interval timer.
add_executable(tavrel-probe ${CMAKE_CURRENT_LIST_DIR}/program_probe.cpp
                            ${PROJECT_SOURCE_DIR}/app/program.cpp)
target_link_libraries(tavrel-probe PRIVATE tavrel_player tavrel_loader tavrel_gus tavrel_driver
                                           tavrel_timer tavrel_platform tavrel_hostio tavrel_machine)
file(GLOB TAVREL_PLAY_PROBE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/play/*.cpp)
add_executable(tavrel-play-probe ${TAVREL_PLAY_PROBE_SOURCES})
target_link_libraries(tavrel-play-probe PRIVATE tavrel_host tavrel_hostio tavrel_machine)
target_compile_definitions(tavrel-play-probe PRIVATE TAVREL_PLAY_SHUTDOWN_PROBE
                                                     TAVREL_VERSION="${PROJECT_VERSION}")

tavrel_add_test(shutdown_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shutdown_test.cpp)
add_dependencies(shutdown_test tavrel-probe tavrel-play-probe testmod)

# The players themselves on a real terminal (tmux): each signal, the terminal's settings
# afterwards, the exit status. Skipped where tmux is missing.
add_test(NAME shutdown_terminal
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/shutdown_terminal_test.sh $<TARGET_FILE:tavrel>
                 $<TARGET_FILE:tavrel-play> ${CMAKE_BINARY_DIR}/bin/testmod.uni)
set_tests_properties(shutdown_terminal PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
