tavrel_add_test(mod_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mod_test.cpp LIBS tavrel_loader)
