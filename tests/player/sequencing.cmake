tavrel_add_test(player_sequencing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sequencing_test.cpp
                LIBS tavrel_player)
