tavrel_add_test(track_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/track_test.cpp LIBS tavrel_loader)
