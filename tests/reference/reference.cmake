# Tavrel against openmpt123 on the development corpus beside the repository, one test per
# folder; each skips when openmpt123 or its folder is missing.
add_library(tavrel_reference_analysis STATIC ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp)
target_include_directories(tavrel_reference_analysis PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrel_reference_analysis PUBLIC PkgConfig::SNDFILE)

add_executable(tavrel-reference-compare ${CMAKE_CURRENT_LIST_DIR}/compare_main.cpp)
target_link_libraries(tavrel-reference-compare PRIVATE tavrel_reference_analysis)

tavrel_add_test(reference_analysis_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_test.cpp
                LIBS tavrel_reference_analysis)

set(TAVREL_CORPUS ${PROJECT_SOURCE_DIR}/../shared/corpus)
foreach(folder . songs suite/mod suite/xm suite/s3m)
  if(folder STREQUAL ".")
    set(name Reference.corpus)
  else()
    string(REPLACE "/" "." name "Reference.${folder}")
  endif()
  add_test(NAME ${name}
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/compare.py
                   --play $<TARGET_FILE:tavrel-play>
                   --compare $<TARGET_FILE:tavrel-reference-compare>
                   --cache ${CMAKE_BINARY_DIR}/reference-cache
                   --corpus ${TAVREL_CORPUS} --folder ${folder})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 SKIP_REGULAR_EXPRESSION "SKIP:")
endforeach()
