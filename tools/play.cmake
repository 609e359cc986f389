# tavrel-play, the player for people, and the host library it is built on (host/), which
# embedding programs link as well.

file(GLOB TAVREL_PLAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/play/*.cpp)
add_executable(tavrel-play ${TAVREL_PLAY_SOURCES})
target_link_libraries(tavrel-play PRIVATE tavrel_host tavrel_hostio tavrel_machine)
target_compile_definitions(tavrel-play PRIVATE TAVREL_VERSION="${PROJECT_VERSION}")
# The C++ run-time linked in: the program then starts without binding libstdc++'s thousands
# of symbols and keeps only the parts it uses, a millisecond and 1.5 MB less for each run.
# A sanitizer's run-time must see the shared one, so those builds keep it.
if(NOT TAVREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_link_options(tavrel-play PRIVATE -static-libstdc++ -static-libgcc)
endif()
