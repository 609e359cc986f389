# Hostile songs through the host library: each ends as worked out, or is reported as looping.
tavrel_add_test(hostile_songs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_songs_test.cpp
                LIBS tavrel_host)
