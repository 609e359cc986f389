# Tavrel against openmpt123 on the development corpus beside the repository; skips when
# either is missing.
add_test(NAME Reference.CorpusAgainstOpenmpt123
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/compare.py $<TARGET_FILE:tavrel-play>
                 ${PROJECT_SOURCE_DIR}/../shared/corpus)
set_tests_properties(Reference.CorpusAgainstOpenmpt123
                     PROPERTIES TIMEOUT 600 SKIP_REGULAR_EXPRESSION "SKIP:")
