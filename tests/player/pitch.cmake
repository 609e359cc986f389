tavrel_add_test(player_pitch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pitch_test.cpp
                LIBS tavrel_player)
