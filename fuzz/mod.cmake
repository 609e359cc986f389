# The MOD loader's fuzz target, and the tool that writes its seed files. A campaign by hand:
#   bin/mod_fuzz -dict=fuzz/mod.dict -max_len=20000 WORK fuzz/corpus/mod
set(TAVREL_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS)

# Whatever the target reaches is instrumented as well (once, whichever fuzz fragment comes
# first), so that the fuzzer sees its branches and the sanitizers its accesses.
get_property(tavrel_fuzz_instrumented GLOBAL PROPERTY TAVREL_FUZZ_INSTRUMENTED)
if(NOT tavrel_fuzz_instrumented)
  set_property(GLOBAL PROPERTY TAVREL_FUZZ_INSTRUMENTED ON)
  foreach(library tavrel_loader tavrel_driver tavrel_platform tavrel_machine)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${TAVREL_FUZZ_FLAGS})
    target_link_options(${library} INTERFACE -fsanitize=address,undefined)
  endforeach()
endif()

add_executable(mod_fuzz ${CMAKE_CURRENT_LIST_DIR}/mod_fuzz.cpp)
target_compile_options(mod_fuzz PRIVATE -fsanitize=fuzzer ${TAVREL_FUZZ_FLAGS})
target_link_options(mod_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(mod_fuzz PRIVATE tavrel_loader)

add_executable(mod_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/mod_seeds.cpp)
target_compile_options(mod_fuzz_seeds PRIVATE ${TAVREL_FUZZ_FLAGS})
target_link_libraries(mod_fuzz_seeds PRIVATE tavrel_loader)
