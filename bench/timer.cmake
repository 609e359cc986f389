find_package(Threads REQUIRED)
add_executable(tavrel-bench-realtime-ticks ${CMAKE_CURRENT_LIST_DIR}/realtime_ticks.cpp)
target_link_libraries(tavrel-bench-realtime-ticks PRIVATE tavrel_timer Threads::Threads)
