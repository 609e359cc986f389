tavrel_add_test(uni_corpus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus_test.cpp
                ${PROJECT_SOURCE_DIR}/fuzz/uni_fuzz.cpp
                ${PROJECT_SOURCE_DIR}/fuzz/load_target.cpp LIBS tavrel_loader)
target_compile_definitions(uni_corpus_test PRIVATE TAVREL_FUZZ_CORPUS="uni"
                                                   TAVREL_FUZZ_SUITE=UniFuzzCorpus)
