# The installed package: `cmake --install` into a folder of its own, then the example program
# built against it twice, through find_package(tavrel) and through pkg-config, and run.
add_test(NAME install_package
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR}
                 ${PROJECT_SOURCE_DIR}/examples ${CMAKE_BINARY_DIR}/bin/testmod.uni
                 ${CMAKE_CXX_COMPILER} ${CMAKE_COMMAND})
set_tests_properties(install_package PROPERTIES TIMEOUT 300)
