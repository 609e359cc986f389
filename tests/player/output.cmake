tavrel_add_test(player_output_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_test.cpp
                LIBS tavrel_player)
