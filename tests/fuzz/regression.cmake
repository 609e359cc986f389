# Inputs from the play and card fuzz campaigns, each with the outcome it must keep.
tavrel_add_test(fuzz_regression_test
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/regression_test.cpp
                        ${PROJECT_SOURCE_DIR}/fuzz/play_harness.cpp
                        ${PROJECT_SOURCE_DIR}/fuzz/card_ports.cpp
                LIBS tavrel_player tavrel_gus tavrel_loader tavrel_machine)
