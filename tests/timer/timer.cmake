tavrel_add_test(timer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp LIBS tavrel_timer)
