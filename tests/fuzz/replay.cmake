# The play and card fuzz targets' corpora, replayed through the targets' own entry points
# (which abort on a broken rule) in every build: a replay program per target, the target's
# source with a main that feeds it every file of the corpus. fuzz/valgrind.sh runs the same
# programs under valgrind.
foreach(target uni_play mod_play)
  add_executable(${target}_replay ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp
                                  ${PROJECT_SOURCE_DIR}/fuzz/${target}_fuzz.cpp
                                  ${PROJECT_SOURCE_DIR}/fuzz/play_harness.cpp)
  target_link_libraries(${target}_replay PRIVATE tavrel_player tavrel_gus tavrel_loader)
  add_test(NAME FuzzReplay.${target}
           COMMAND ${target}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${target})
  set_tests_properties(FuzzReplay.${target} PROPERTIES TIMEOUT 600)
endforeach()

add_executable(card_ports_replay ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp
                                 ${PROJECT_SOURCE_DIR}/fuzz/card_ports_fuzz.cpp
                                 ${PROJECT_SOURCE_DIR}/fuzz/card_ports.cpp)
target_link_libraries(card_ports_replay PRIVATE tavrel_machine)
add_test(NAME FuzzReplay.card_ports
         COMMAND card_ports_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/card_ports)
set_tests_properties(FuzzReplay.card_ports PROPERTIES TIMEOUT 600)
