# The WAV writer and the FLAC files through libsndfile, read back with libsndfile.
tavrel_add_test(sound_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_file_test.cpp
                LIBS tavrel_machine PkgConfig::SNDFILE)
