# tavrel-compose writes the default module; the build runs it to make bin/testmod.uni.
add_executable(tavrel-compose ${CMAKE_CURRENT_LIST_DIR}/tavrel-compose.cpp)
target_link_libraries(tavrel-compose PRIVATE tavrel_loader tavrel_machine)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/testmod.uni
                   COMMAND tavrel-compose ${CMAKE_BINARY_DIR}/bin/testmod.uni
                   DEPENDS tavrel-compose
                   COMMENT "Composing the default module testmod.uni")
add_custom_target(testmod ALL DEPENDS ${CMAKE_BINARY_DIR}/bin/testmod.uni)
