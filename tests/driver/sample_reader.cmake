tavrel_add_test(sample_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_reader_test.cpp
                LIBS tavrel_driver tavrel_machine)
