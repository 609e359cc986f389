add_executable(gus_driver_bench ${CMAKE_CURRENT_LIST_DIR}/gus_driver_bench.cpp)
target_link_libraries(gus_driver_bench PRIVATE tavrel_gus tavrel_driver tavrel_platform
                                               tavrel_machine benchmark::benchmark)
