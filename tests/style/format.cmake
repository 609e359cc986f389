add_test(NAME Style.SourcesFollowClangFormat
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/format.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(Style.SourcesFollowClangFormat PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
