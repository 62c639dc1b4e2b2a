# The layering check: code of a folder may use only code of lower layers.
#
# zyl_check_layers(LAYERS <layer>...)
# Call it once, after every folder was added. A layer is one or more folders
# (relative to CMAKE_SOURCE_DIR) separated by spaces; layers are given from
# the lowest to the highest. A file or target belongs to the
# deepest listed folder that holds it; files and targets in no listed folder,
# and everything in tests/, bench/ and fuzz/ folders, are not checked (tests
# may reach anywhere). Folders of one layer are peers: neither may use the
# other.
#
# Configuration fails with one line per violation when
#   - a target links a target of a higher layer or of a peer folder (direct
#     LINK_LIBRARIES, INTERFACE_LINK_LIBRARIES of interface libraries, and the
#     object files it takes with $<TARGET_OBJECTS:...>),
#   - a target compiles a source of a higher layer or of a peer folder, or
#   - a source or header of a listed folder has an `#include "..."` that
#     resolves (beside the file, else below CMAKE_SOURCE_DIR) to a file of a
#     higher layer or of a peer folder.
# Test programs (linked with zyl_testmain) and targets built only from test
# sources are not checked; a helper target that a test needs outside a tests/
# folder says so with the target property ZYL_TEST_ONLY.

if(NOT COMMAND zyl_tree_targets)
  include(${CMAKE_CURRENT_LIST_DIR}/ZylHelpers.cmake)
endif()

# The layer index and folder of the folder `dir` (absolute): the deepest
# listed folder holding it; index -1 when none does or it is test code.
function(_zyl_find_layer dir folders_var indexes_var out_index out_folder)
  set(${out_index} -1 PARENT_SCOPE)
  set(${out_folder} "" PARENT_SCOPE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  if(rel MATCHES "^\\.\\./" OR rel MATCHES "(^|/)(tests|bench|fuzz)(/|$)")
    return()
  endif()
  set(best_folder "")
  set(best_index -1)
  set(best_length -1)
  foreach(folder index IN ZIP_LISTS ${folders_var} ${indexes_var})
    string(LENGTH "${folder}" length)
    if((rel STREQUAL folder OR rel MATCHES "^${folder}/") AND length GREATER best_length)
      set(best_folder ${folder})
      set(best_index ${index})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out_index} ${best_index} PARENT_SCOPE)
  set(${out_folder} "${best_folder}" PARENT_SCOPE)
endfunction()

# The macros below run in the scope of zyl_check_layers and use its lists
# `folders`, `indexes` and `violations`.

# _zyl_layer_of(<dir> <out_index> <out_folder>): _zyl_find_layer, each
# folder looked up once per run.
macro(_zyl_layer_of dir out_index out_folder)
  if(NOT DEFINED _zyl_layer_index_${dir})
    _zyl_find_layer(${dir} folders indexes _zyl_layer_index_${dir} _zyl_layer_folder_${dir})
  endif()
  set(${out_index} ${_zyl_layer_index_${dir}})
  set(${out_folder} "${_zyl_layer_folder_${dir}}")
endmacro()

# _zyl_judge(<from_index> <from_folder> <used_dir> <what>): adds "<what> of
# a higher layer (...)" or "... of a peer folder (...)" to `violations` when
# code of the layer `from_index`, folder `from_folder`, may not use code of
# the folder `used_dir`.
macro(_zyl_judge from_index from_folder used_dir what)
  _zyl_layer_of(${used_dir} _zyl_used_index _zyl_used_folder)
  if(${from_index} GREATER_EQUAL 0 AND _zyl_used_index GREATER_EQUAL 0)
    if(_zyl_used_index GREATER ${from_index})
      list(APPEND violations "${what} of a higher layer (${from_folder} uses ${_zyl_used_folder})")
    elseif(_zyl_used_index EQUAL ${from_index} AND NOT _zyl_used_folder STREQUAL "${from_folder}")
      list(APPEND violations "${what} of a peer folder (${from_folder} uses ${_zyl_used_folder})")
    endif()
  endif()
endmacro()

function(zyl_check_layers)
  cmake_parse_arguments(C "" "" "LAYERS" ${ARGN})
  # Flatten the layers into parallel lists of folder and index.
  set(folders "")
  set(indexes "")
  set(index 0)
  foreach(layer IN LISTS C_LAYERS)
    string(REPLACE " " ";" layer_folders "${layer}")
    foreach(folder IN LISTS layer_folders)
      if(folder STREQUAL "")
        continue()
      endif()
      if(folder IN_LIST folders)
        message(FATAL_ERROR "Layer check: folder ${folder} is listed twice")
      endif()
      list(APPEND folders ${folder})
      list(APPEND indexes ${index})
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(violations "")

  zyl_tree_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(test_only ${target} ZYL_TEST_ONLY)
    if(type STREQUAL "UTILITY" OR test_only)
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    _zyl_layer_of(${source_dir} target_index target_folder)
    if(target_index LESS 0)
      continue()
    endif()
    set(sources "")
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(sources ${target} SOURCES)
      if("zyl_testmain" IN_LIST links)
        continue()
      endif()
    endif()

    # Sources: each lies in the target's layer or below it (object files of
    # other targets count as links of those targets). A target built only
    # from test sources is a test's own.
    set(product_sources "")
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
        list(APPEND links ${CMAKE_MATCH_1})
      elseif(NOT source MATCHES "\\$<")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
        if(NOT rel MATCHES "(^|/)tests/")
          list(APPEND product_sources ${source})
        endif()
      endif()
    endforeach()
    if(sources AND NOT product_sources)
      continue()
    endif()
    foreach(source IN LISTS product_sources)
      cmake_path(GET source PARENT_PATH source_parent)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
      _zyl_judge(${target_index} "${target_folder}" ${source_parent} "target ${target} compiles ${rel}")
    endforeach()

    foreach(link IN LISTS links)
      # $<LINK_ONLY:x>, $<BUILD_INTERFACE:x>: the target inside.
      string(REGEX REPLACE "^\\$<[A-Z_]+:([^>]+)>$" "\\1" link "${link}")
      if(NOT TARGET ${link})
        continue()
      endif()
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
      get_target_property(imported ${link} IMPORTED)
      if(NOT imported)
        get_target_property(link_dir ${link} SOURCE_DIR)
        _zyl_judge(${target_index} "${target_folder}" ${link_dir} "target ${target} links ${link}")
      endif()
    endforeach()
  endforeach()

  # Includes: every source and header of the listed folders.
  set(files "")
  foreach(folder IN LISTS folders)
    set(base ${CMAKE_SOURCE_DIR}/${folder})
    file(GLOB_RECURSE folder_files ${base}/*.h ${base}/*.hpp ${base}/*.c ${base}/*.cpp ${base}/*.cc)
    list(APPEND files ${folder_files})
  endforeach()
  list(REMOVE_DUPLICATES files)
  foreach(file IN LISTS files)
    cmake_path(GET file PARENT_PATH file_dir)
    _zyl_layer_of(${file_dir} file_index file_folder)
    if(file_index LESS 0)
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(included ${CMAKE_MATCH_1})
      cmake_path(ABSOLUTE_PATH included BASE_DIRECTORY ${file_dir} NORMALIZE OUTPUT_VARIABLE beside)
      cmake_path(ABSOLUTE_PATH included BASE_DIRECTORY ${CMAKE_SOURCE_DIR} NORMALIZE
                 OUTPUT_VARIABLE below_root)
      if(EXISTS ${beside})
        cmake_path(GET beside PARENT_PATH used_dir)
      elseif(EXISTS ${below_root})
        cmake_path(GET below_root PARENT_PATH used_dir)
      else()
        continue()
      endif()
      _zyl_judge(${file_index} "${file_folder}" ${used_dir} "${rel} includes \"${included}\"")
    endforeach()
  endforeach()

  if(violations)
    list(REMOVE_DUPLICATES violations)
    list(LENGTH violations count)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Layer check: ${count} violation(s) of the layer order:\n  ${text}")
  endif()
endfunction()
