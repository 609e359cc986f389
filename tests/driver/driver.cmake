tavrel_add_test(driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_test.cpp LIBS tavrel_driver)
