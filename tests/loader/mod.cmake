tavrel_add_test(mod_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mod_test.cpp LIBS tavrel_loader)

# Runs the converter itself, so it must be built first.
tavrel_add_test(mod_convert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mod_convert_test.cpp
                LIBS tavrel_loader tavrel_player)
add_dependencies(mod_convert_test tavrel-convert)

# The fuzz target's corpus, replayed in every build.
tavrel_add_test(mod_fuzz_corpus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus_test.cpp
                ${PROJECT_SOURCE_DIR}/fuzz/mod_fuzz.cpp
                ${PROJECT_SOURCE_DIR}/fuzz/load_target.cpp LIBS tavrel_loader)
target_compile_definitions(mod_fuzz_corpus_test PRIVATE TAVREL_FUZZ_CORPUS="mod"
                                                        TAVREL_FUZZ_SUITE=ModFuzzCorpus)
