# Installing Tavrel: `cmake --install BUILD --prefix P` puts the libraries into P/lib, their
# headers under one include folder, P/include/tavrel (included as "host/tavrel_host.h", or
# <tavrel/host/tavrel_host.h>), tavrel-play into P/bin, a CMake package (find_package(tavrel),
# targets tavrel::host, tavrel::player, ...) and a pkg-config file, tavrel.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAVREL_INSTALL_TARGETS tavrel_host tavrel_player tavrel_gus tavrel_timer tavrel_loader
                           tavrel_driver tavrel_platform tavrel_hostio tavrel_machine)
set(TAVREL_INSTALL_HEADER_FOLDERS host player gus timer loader driver platform machine)
set(TAVREL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tavrel)
set(TAVREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrel)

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
  # The folders name the source tree as their include folder; installed, the headers are in
  # the include folder instead.
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(interface_dirs "")
  foreach(dir IN LISTS dirs)
    if(dir STREQUAL PROJECT_SOURCE_DIR)
      list(APPEND interface_dirs "$<BUILD_INTERFACE:${dir}>")
    else()
      list(APPEND interface_dirs "${dir}")
    endif()
  endforeach()
  list(APPEND interface_dirs "$<INSTALL_INTERFACE:${TAVREL_INCLUDE_DIR}>"
       "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${interface_dirs}")
  string(REPLACE "tavrel_" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
endforeach()
if(TAVREL_SANITIZE)
  set_property(TARGET tavrel_machine APPEND PROPERTY INTERFACE_LINK_OPTIONS
               "$<INSTALL_INTERFACE:${TAVREL_SANITIZER_FLAGS}>")
endif()

install(TARGETS ${TAVREL_INSTALL_TARGETS} EXPORT tavrelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(folder ${TAVREL_INSTALL_HEADER_FOLDERS})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/ DESTINATION ${TAVREL_INCLUDE_DIR}/${folder}
          FILES_MATCHING PATTERN "*.h")
endforeach()
if(TARGET tavrel-play)
  install(TARGETS tavrel-play RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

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
