add_executable(gus_card_bench ${CMAKE_CURRENT_LIST_DIR}/gus_card_bench.cpp)
target_link_libraries(gus_card_bench PRIVATE tavrel_machine benchmark::benchmark)
