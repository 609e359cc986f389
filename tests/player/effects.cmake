tavrel_add_test(player_effects_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/effects_test.cpp
                LIBS tavrel_player)
