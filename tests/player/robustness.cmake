tavrel_add_test(player_robustness_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/robustness_test.cpp
                LIBS tavrel_player)
