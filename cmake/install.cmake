# Installing Tavrel: `cmake --install BUILD --prefix P` puts the host library and the
# libraries it is made of into P/lib, its interface and the few headers that names under
# P/include/tavrel (included as "tavrel/host/tavrel_host.h": -IP/include is all a program
# needs), tavrel-play, tavrel-convert and tavrel-compose into P/bin, a CMake package
# (find_package(tavrel), target tavrel::host) and a pkg-config file, tavrel.pc. The other
# headers stay inside.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The host library and those under it, in the order they link: static libraries, so a
# program that links the first needs them all.
set(TAVREL_INSTALL_TARGETS tavrel_host tavrel_player tavrel_gus tavrel_timer tavrel_loader
                           tavrel_driver tavrel_platform tavrel_hostio tavrel_machine)
# The host interface and the headers it includes. They include one another by paths relative
# to themselves, which hold in the source tree and under P/include/tavrel alike.
set(TAVREL_PUBLIC_HEADERS host/tavrel_host.h loader/module.h driver/sample_flags.h)
set(TAVREL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tavrel)
set(TAVREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrel)
set(TAVREL_PROGRAMS tavrel-play tavrel-convert tavrel-compose)

# A build with the sanitizers makes libraries that need their run-time: whoever links the
# installed ones gets the same flags.
set(TAVREL_SANITIZER_FLAGS "")
if(TAVREL_SANITIZE)
  set(TAVREL_SANITIZER_FLAGS "-fsanitize=address,undefined")
endif()

foreach(target ${TAVREL_INSTALL_TARGETS})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "cmake/install.cmake: the library ${target} is not defined")
  endif()
  string(REPLACE "tavrel_" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
endforeach()
# Installed, only the host library has an include folder: the one above tavrel/.
target_include_directories(tavrel_host INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
if(TAVREL_SANITIZE)
  set_property(TARGET tavrel_machine APPEND PROPERTY INTERFACE_LINK_OPTIONS
               "$<INSTALL_INTERFACE:${TAVREL_SANITIZER_FLAGS}>")
endif()

install(TARGETS ${TAVREL_INSTALL_TARGETS} EXPORT tavrelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(header ${TAVREL_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${TAVREL_INCLUDE_DIR}/${folder})
endforeach()
foreach(program ${TAVREL_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT tavrelTargets NAMESPACE tavrel:: DESTINATION ${TAVREL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavrelConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/tavrelConfig.cmake
                              INSTALL_DESTINATION ${TAVREL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tavrelConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tavrelConfig.cmake ${CMAKE_BINARY_DIR}/tavrelConfigVersion.cmake
        DESTINATION ${TAVREL_CMAKE_DIR})

# The libraries are static, so tavrel.pc names the libraries they use as requirements of
# its own, and the order they link in.
set(TAVREL_PC_LIBS "")
foreach(target ${TAVREL_INSTALL_TARGETS})
  string(APPEND TAVREL_PC_LIBS " -l${target}")
endforeach()
# The prefix is found from where the file lies, so the package can be installed anywhere.
set(TAVREL_PC_PREFIX "\${pcfiledir}")
string(REPLACE "/" ";" pc_folders "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(folder IN LISTS pc_folders)
  string(APPEND TAVREL_PC_PREFIX "/..")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrel.pc.in ${CMAKE_BINARY_DIR}/tavrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tavrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
