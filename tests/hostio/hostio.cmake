# The WAV writer and the FLAC files through libsndfile, read back with libsndfile.
tavrel_add_test(sound_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_file_test.cpp
                LIBS tavrel_hostio PkgConfig::SNDFILE)
tavrel_add_test(audio_sink_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_sink_test.cpp
                LIBS tavrel_hostio tavrel_machine PkgConfig::SNDFILE)
tavrel_add_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
                LIBS tavrel_hostio)
