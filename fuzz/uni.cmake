# The UNI loader's fuzz target, and the tool that writes its seed modules. A campaign by hand:
#   bin/uni_fuzz -fork=8 -max_len=16384 WORK fuzz/corpus/uni
# then fold what it found back in: bin/uni_fuzz -merge=1 NEW fuzz/corpus/uni WORK
set(TAVREL_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS)

# Whatever the target reaches is instrumented as well, so that the fuzzer sees its branches
# and the sanitizers its accesses; programs that link these libraries get the runtimes.
get_property(tavrel_fuzz_instrumented GLOBAL PROPERTY TAVREL_FUZZ_INSTRUMENTED)
if(NOT tavrel_fuzz_instrumented)
  set_property(GLOBAL PROPERTY TAVREL_FUZZ_INSTRUMENTED ON)
  foreach(library tavrel_loader tavrel_driver tavrel_platform tavrel_machine)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${TAVREL_FUZZ_FLAGS})
    target_link_options(${library} INTERFACE -fsanitize=address,undefined)
  endforeach()
endif()

add_executable(uni_fuzz ${CMAKE_CURRENT_LIST_DIR}/uni_fuzz.cpp)
target_compile_options(uni_fuzz PRIVATE -fsanitize=fuzzer ${TAVREL_FUZZ_FLAGS})
target_link_options(uni_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(uni_fuzz PRIVATE tavrel_loader)

add_executable(uni_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/uni_seeds.cpp
                              ${PROJECT_SOURCE_DIR}/tests/loader/uni_fixture.cpp)
target_compile_options(uni_fuzz_seeds PRIVATE ${TAVREL_FUZZ_FLAGS})
target_link_libraries(uni_fuzz_seeds PRIVATE tavrel_loader)
