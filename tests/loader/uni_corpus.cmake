tavrel_add_test(uni_corpus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uni_corpus_test.cpp
                ${PROJECT_SOURCE_DIR}/fuzz/uni_fuzz.cpp LIBS tavrel_loader)
