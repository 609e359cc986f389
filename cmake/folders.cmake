# Each folder's headers are included by folder name ("player/player.h"), but not from the
# top of the source tree: a target's include folders hold a link to each folder it may use
# and nothing else, so it reaches the headers of its own folder and of the folders it links,
# and no others. A player file that includes a card header does not build. (The layering
# test, tests/style/layering.py, checks every include against the arrows as well, also
# where a link here would let more through.)

# tavrel_folder_include(TARGET SCOPE FOLDER): TARGET (and, for PUBLIC or INTERFACE, what
# links it) reaches FOLDER's headers as "FOLDER/name.h".
function(tavrel_folder_include target scope folder)
  string(REPLACE "/" "_" key ${folder})
  set(root ${PROJECT_BINARY_DIR}/include/${key})
  if(NOT EXISTS ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# tavrel_folder_library(FOLDER [PUBLIC libraries...] [PRIVATE libraries...]): the folder's
# sources as the library tavrel_FOLDER. PUBLIC names the folders its own headers include,
# PRIVATE those only its sources use: a program that links it sees the first, not the second.
function(tavrel_folder_library folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  add_library(tavrel_${folder} ${sources})
  tavrel_folder_include(tavrel_${folder} PUBLIC ${folder})
  target_link_libraries(tavrel_${folder} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  # A header of this folder may include a header of a folder it reaches through its PUBLIC
  # links by relative path ("../driver/sample_flags.h", as it holds installed too). The
  # compiler reaches it through the folder's link; Ninja, which shortens "loader/../driver"
  # to "driver" in the header's path, looks beside the link, where a link to that folder must
  # be as well, or every object that includes the header is built again on every build.
  set(reached "")
  foreach(library ${ARG_PUBLIC})
    get_property(further GLOBAL PROPERTY ${library}_PUBLIC_FOLDERS)
    string(REGEX REPLACE "^tavrel_" "" other ${library})
    list(APPEND reached ${other} ${further})
  endforeach()
  list(REMOVE_DUPLICATES reached)
  set_property(GLOBAL PROPERTY tavrel_${folder}_PUBLIC_FOLDERS ${reached})
  foreach(other ${reached})
    set(beside ${PROJECT_BINARY_DIR}/include/${folder}/${other})
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${other} AND NOT EXISTS ${beside})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${other} ${beside} SYMBOLIC)
    endif()
  endforeach()
endfunction()
