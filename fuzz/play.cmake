# Play targets: each loader's modules loaded, played through the silent driver and the GUS
# driver on the emulated card, and freed (uni_play_fuzz, mod_play_fuzz); and arbitrary
# traffic on the card's ports (card_ports_fuzz). A campaign by hand, from the build folder:
#   bin/uni_play_fuzz -jobs=4 -workers=4 -max_len=16384 -timeout=1 -rss_limit_mb=256 \
#       -malloc_limit_mb=64 WORK ../fuzz/corpus/uni_play
# (mod_play_fuzz with -dict=../fuzz/mod.dict, card_ports_fuzz with -max_len=8192 likewise;
# not -fork, whose parent process outgrows the RSS limit on its own), then fold what it found
# back in and make that the corpus:
#   bin/uni_play_fuzz -merge=1 -use_counters=0 NEW ../fuzz/corpus/uni_play WORK
# bin/play_fuzz_seeds writes the seeds of all three corpora; ../fuzz/valgrind.sh replays
# the corpora under valgrind.
#
# These targets build the library from its sources rather than linking its folders'
# targets, so that each instruments what it tests, whatever the other fragments ask of the
# shared ones: the play targets the system with coverage, and the machine under it with the
# sanitizers only (its comparisons of clock values and port numbers would only slow every
# port access and crowd the fuzzer's tables); the card target the machine with coverage.
# Everything runs under ASan and UBSan.
set(TAVREL_PLAY_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                           -D_GLIBCXX_ASSERTIONS)
set(TAVREL_PLAY_FUZZ_LINK -fsanitize=fuzzer,address,undefined)

file(GLOB tavrel_play_machine_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/machine/*.cpp)
set(tavrel_play_system_sources)
foreach(folder driver loader player)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  list(APPEND tavrel_play_system_sources ${sources})
endforeach()
# The DOS layer and the GUS driver run at every port access, and what they compare are
# port numbers, register values and loop counters rather than anything from the file:
# their branches are covered, their comparisons not traced.
file(GLOB tavrel_play_port_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.cpp
                                                    ${PROJECT_SOURCE_DIR}/gus/*.cpp)

# name SOURCES sources... [COVERAGE] [EDGES]: an object library under the sanitizers, with
# the fuzzer's coverage when asked (EDGES: without tracing comparisons).
function(tavrel_play_objects name)
  cmake_parse_arguments(ARG "COVERAGE;EDGES" "" "SOURCES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TAVREL_PLAY_FUZZ_FLAGS})
  if(ARG_COVERAGE OR ARG_EDGES)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(ARG_EDGES)
    target_compile_options(${name} PRIVATE -fno-sanitize-coverage=trace-cmp)
  endif()
endfunction()

tavrel_play_objects(tavrel_play_machine SOURCES ${tavrel_play_machine_sources})
tavrel_play_objects(tavrel_play_machine_covered COVERAGE SOURCES ${tavrel_play_machine_sources})
tavrel_play_objects(tavrel_play_system COVERAGE SOURCES ${tavrel_play_system_sources})
tavrel_play_objects(tavrel_play_ports EDGES SOURCES ${tavrel_play_port_sources})
# The harnesses' own loops (hashing the output, walking the voice table) need no coverage.
tavrel_play_objects(tavrel_play_harness SOURCES ${CMAKE_CURRENT_LIST_DIR}/play_harness.cpp)
tavrel_play_objects(tavrel_card_harness SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_ports.cpp)

# name entry-source objects...
function(tavrel_play_fuzz_target name entry)
  add_executable(${name} ${entry} ${CMAKE_CURRENT_LIST_DIR}/asan_options.cpp)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${TAVREL_PLAY_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${TAVREL_PLAY_FUZZ_LINK})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

foreach(loader uni mod xm)
  tavrel_play_fuzz_target(${loader}_play_fuzz ${CMAKE_CURRENT_LIST_DIR}/${loader}_play_fuzz.cpp
                          tavrel_play_harness tavrel_play_system tavrel_play_ports
                          tavrel_play_machine)
endforeach()
tavrel_play_fuzz_target(card_ports_fuzz ${CMAKE_CURRENT_LIST_DIR}/card_ports_fuzz.cpp
                        tavrel_card_harness tavrel_play_machine_covered)

add_executable(play_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/play_seeds.cpp)
target_compile_options(play_fuzz_seeds PRIVATE ${TAVREL_PLAY_FUZZ_FLAGS})
target_link_options(play_fuzz_seeds PRIVATE -fsanitize=address,undefined)
target_link_libraries(play_fuzz_seeds PRIVATE tavrel_play_system tavrel_play_ports
                                              tavrel_play_machine)
