tavrel_add_test(uni_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uni_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/uni_fixture.cpp LIBS tavrel_loader)
