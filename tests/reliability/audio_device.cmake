# A lost audio device in both players: playback goes on at its pace, with one notice.
tavrel_add_test(audio_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_device_test.cpp)
add_dependencies(audio_device_test tavrel tavrel-play testmod)
