# The loaders' load-only fuzz targets (uni_fuzz, mod_fuzz, s3m_fuzz, xm_fuzz), and the tools
# that write their seed files. A campaign by hand, from the build folder:
#   bin/uni_fuzz -fork=8 -max_len=16384 WORK ../fuzz/corpus/uni
#   bin/mod_fuzz -dict=../fuzz/mod.dict -max_len=20000 WORK ../fuzz/corpus/mod
#   bin/s3m_fuzz -dict=../fuzz/s3m.dict -max_len=16384 WORK ../fuzz/corpus/s3m
#   bin/xm_fuzz -dict=../fuzz/xm.dict -max_len=16384 WORK ../fuzz/corpus/xm
# then fold what it found back in: bin/uni_fuzz -merge=1 NEW ../fuzz/corpus/uni WORK
set(TAVREL_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS)

# Whatever the targets reach is instrumented as well, so that the fuzzer sees its branches
# and the sanitizers its accesses; programs that link these libraries get the runtimes.
foreach(library tavrel_loader tavrel_driver tavrel_platform tavrel_machine)
  target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${TAVREL_FUZZ_FLAGS})
  target_link_options(${library} INTERFACE -fsanitize=address,undefined)
endforeach()

foreach(loader uni mod s3m xm)
  add_executable(${loader}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${loader}_fuzz.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/load_target.cpp)
  target_compile_options(${loader}_fuzz PRIVATE -fsanitize=fuzzer ${TAVREL_FUZZ_FLAGS})
  target_link_options(${loader}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  tavrel_folder_include(${loader}_fuzz PRIVATE fuzz)
  target_link_libraries(${loader}_fuzz PRIVATE tavrel_loader tavrel_driver tavrel_platform
                                               tavrel_machine)
endforeach()

# The seed tools build their files with the tests' module builders (tests/support).
target_compile_options(tavrel_test_modules PRIVATE ${TAVREL_FUZZ_FLAGS})
foreach(format uni mod s3m xm)
  add_executable(${format}_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/${format}_seeds.cpp)
  target_compile_options(${format}_fuzz_seeds PRIVATE ${TAVREL_FUZZ_FLAGS})
  target_link_libraries(${format}_fuzz_seeds PRIVATE tavrel_test_modules tavrel_loader)
  tavrel_folder_include(${format}_fuzz_seeds PRIVATE fuzz)
endforeach()
