# tavrel-play, the player for people, and the host library it is built on (host/), which
# embedding programs link as well.

file(GLOB TAVREL_PLAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/play/*.cpp)
add_executable(tavrel-play ${TAVREL_PLAY_SOURCES})
target_link_libraries(tavrel-play PRIVATE tavrel_host tavrel_machine)
target_compile_definitions(tavrel-play PRIVATE TAVREL_VERSION="${PROJECT_VERSION}")
