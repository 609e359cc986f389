# tavrel-soak: a day of emulated time of the default module in a loop through the card, run
# by hand (tavrel-soak [HOURS [MODULE]]); it checks the BIOS clock, memory and the output.
add_executable(tavrel-soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(tavrel-soak PRIVATE tavrel_player tavrel_loader tavrel_gus tavrel_driver
                                          tavrel_timer tavrel_platform tavrel_machine)
target_compile_definitions(tavrel-soak PRIVATE TAVREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
