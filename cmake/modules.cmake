# Each module is a folder whose .cpp files make one static library. Folders
# are globbed so that adding a source file needs no CMake edit.
function(qv_module name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
endfunction()

# Links `deps` to a module whatever kind of library it turned out to be.
function(qv_link name visibility)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} ${visibility} ${ARGN})
  endif()
endfunction()

function(qv_include name visibility)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${ARGN})
  else()
    target_include_directories(${name} ${visibility} ${ARGN})
  endif()
endfunction()

# Fails the configuration when a file matching `pattern` (relative to the
# current source folder) is missing from `listed`: sources are named in lists,
# and a test file that no list names would silently never run.
function(qv_require_listed pattern)
  file(GLOB_RECURSE _found RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
  list(REMOVE_ITEM _found ${ARGN})
  if(_found)
    list(JOIN _found ", " _names)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt lists no target for ${_names}")
  endif()
endfunction()
