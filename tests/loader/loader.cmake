tavrel_add_test(loader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_test.cpp LIBS tavrel_loader)
