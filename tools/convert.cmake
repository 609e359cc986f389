# tavrel-convert writes any module the loaders know as a UNI file with its sample data.
add_executable(tavrel-convert ${CMAKE_CURRENT_LIST_DIR}/tavrel-convert.cpp)
target_link_libraries(tavrel-convert PRIVATE tavrel_loader tavrel_machine)
