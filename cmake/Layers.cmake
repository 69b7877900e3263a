# The layers of the tree, lowest first. A file may include, and a library may
# link, only what sits in its own layer or below; the longest matching folder
# decides a path's layer. Tests beside the code may also use the doubles under
# tests/ and the game adapter.
#
# Included by the root CMakeLists.txt, it checks the link graph at configure
# time (orvalo_check_link_layers). Run as a script it checks every include:
#   cmake -DORVALO_SOURCE_DIR=<tree> -P cmake/Layers.cmake
set(ORVALO_LAYERS
  "foundation:libs/core/ pkg/logging/ pkg/paniccapture/"
  "libs:libs/ static/ views/"
  "helpers:pkg/ internal/maintenance/ internal/changelog/ internal/acknowledgements/"
  "pages:orvalo/pages/"
  "core:orvalo/"
  "internal:internal/ pkg/championships/"
  "app:orvalo/app/"
  "games:games/"
  "programs:cmd/ tests/ bench/")

# The rank (0 = lowest) and name of the layer of path (relative to the tree);
# rank -1 for a path outside every layer (system and generated headers).
function(orvalo_layer_of path out_rank out_name)
  set(best_rank -1)
  set(best_name "")
  set(best_len 0)
  set(rank 0)
  foreach(layer IN LISTS ORVALO_LAYERS)
    string(REPLACE ":" ";" parts "${layer}")
    list(GET parts 0 name)
    list(GET parts 1 prefixes)
    separate_arguments(prefixes)
    foreach(prefix IN LISTS prefixes)
      string(LENGTH "${prefix}" len)
      string(SUBSTRING "${path}" 0 ${len} head)
      if(head STREQUAL prefix AND len GREATER best_len)
        set(best_rank ${rank})
        set(best_name ${name})
        set(best_len ${len})
      endif()
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out_rank} ${best_rank} PARENT_SCOPE)
  set(${out_name} ${best_name} PARENT_SCOPE)
endfunction()

# Fails the configure when a library links one of a higher layer.
function(orvalo_check_link_layers)
  get_property(libraries GLOBAL PROPERTY ORVALO_LIBRARIES)
  set(failures "")
  foreach(lib IN LISTS libraries)
    get_target_property(dir ${lib} SOURCE_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    orvalo_layer_of("${rel}/" rank name)
    get_target_property(links ${lib} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<TARGET_NAME_IF_EXISTS:(.*)>$" "\\1" link "${link}")
      if(NOT link IN_LIST libraries)
        continue()
      endif()
      get_target_property(link_dir ${link} SOURCE_DIR)
      file(RELATIVE_PATH link_rel ${CMAKE_SOURCE_DIR} ${link_dir})
      orvalo_layer_of("${link_rel}/" link_rank link_name)
      if(link_rank GREATER rank)
        string(APPEND failures "\n  ${lib} (${name}) links ${link} (${link_name})")
      endif()
    endforeach()
  endforeach()
  if(failures)
    message(FATAL_ERROR "orvalo: libraries link a layer above their own (see cmake/Layers.cmake):${failures}")
  endif()
endfunction()

# Script mode: every include of every source file of the tree.
if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT ORVALO_SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DORVALO_SOURCE_DIR=<tree> -P Layers.cmake")
  endif()
  file(GLOB_RECURSE sources RELATIVE ${ORVALO_SOURCE_DIR}
    ${ORVALO_SOURCE_DIR}/*.h ${ORVALO_SOURCE_DIR}/*.cpp)
  list(SORT sources)
  set(failures 0)
  foreach(source IN LISTS sources)
    # The checker's own cases and the build's output are no part of the tree.
    if(source MATCHES "^(build[^/]*|node_modules|tests/layers/cases)/|/node_modules/")
      continue()
    endif()
    orvalo_layer_of("${source}" rank name)
    if(rank LESS 0)
      continue()
    endif()
    set(is_test FALSE)
    if(source MATCHES "_test\\.(h|cpp)$|_fuzzer\\.cpp$")
      set(is_test TRUE)
    endif()
    file(STRINGS ${ORVALO_SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
      if(is_test AND included MATCHES "^(tests|games)/")
        continue()
      endif()
      orvalo_layer_of("${included}" included_rank included_name)
      if(included_rank GREATER rank)
        message("${source} (${name}) includes ${included} (${included_name})")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
  if(failures GREATER 0)
    message(FATAL_ERROR "orvalo: ${failures} includes of a layer above their own (see cmake/Layers.cmake)")
  endif()
  message(STATUS "orvalo: every include keeps to its layer")
endif()
