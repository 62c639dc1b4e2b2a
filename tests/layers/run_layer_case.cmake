# One case of the layer check: copies the small tree of fake/ to WORK, adds
# the case's use of other code, configures the copy and compares the outcome
# with the case's expectation.
#   cmake -DCASE=<name> -DFAKE=<fake tree> -DWORK=<empty folder>
#         -DZYL_CMAKE_DIR=<cmake folder> -DGENERATOR=<generator> -P run_layer_case.cmake

# add_file(<path> <text>): a new file in the copy.
# append(<path> <text>): a line added to a file of the copy.
# expect(<message lines...>): the configuration fails with exactly these
# violations; without expect() it succeeds.
set(expected "")
macro(add_file path text)
  file(WRITE ${WORK}/src/${path} "${text}\n")
endmacro()
macro(append path text)
  file(APPEND ${WORK}/src/${path} "${text}\n")
endmacro()
macro(expect)
  list(APPEND expected ${ARGN})
endmacro()

file(REMOVE_RECURSE ${WORK})
file(COPY ${FAKE}/ DESTINATION ${WORK}/src)

if(CASE STREQUAL "downward_uses_pass")
  # Every use in fake/ runs down; test code may reach anywhere; a helper
  # target that says it serves tests only is not checked.
  add_file(low/tests/low_test.c "#include \"high/high.h\"")
  append(low/CMakeLists.txt "add_library(low_double STATIC ../high/high.c)")
  append(low/CMakeLists.txt "target_link_libraries(low_double PRIVATE high)")
  append(low/CMakeLists.txt "set_target_properties(low_double PROPERTIES ZYL_TEST_ONLY ON)")
elseif(CASE STREQUAL "include_of_higher_layer")
  add_file(low/reach_up.h "#include \"high/high.h\"")
  expect("low/reach_up.h includes \"high/high.h\" of a higher layer (low uses high)")
elseif(CASE STREQUAL "relative_include_of_higher_layer")
  add_file(low/reach_up.c "  #  include \"../high/high.h\"")
  expect("low/reach_up.c includes \"../high/high.h\" of a higher layer (low uses high)")
elseif(CASE STREQUAL "include_of_peer_folder")
  add_file(peer_a/reach_side.h "#include \"peer_b/peer_b.h\"")
  expect("peer_a/reach_side.h includes \"peer_b/peer_b.h\" of a peer folder (peer_a uses peer_b)")
elseif(CASE STREQUAL "link_of_higher_layer")
  append(low/CMakeLists.txt "target_link_libraries(low PRIVATE high)")
  expect("target low links high of a higher layer (low uses high)")
elseif(CASE STREQUAL "link_of_peer_folder")
  append(peer_b/CMakeLists.txt "target_link_libraries(peer_b PRIVATE $<LINK_ONLY:peer_a>)")
  expect("target peer_b links peer_a of a peer folder (peer_b uses peer_a)")
elseif(CASE STREQUAL "objects_of_higher_layer")
  append(low/CMakeLists.txt "add_library(low_more STATIC low.c $<TARGET_OBJECTS:high_objects>)")
  expect("target low_more links high_objects of a higher layer (low uses high)")
elseif(CASE STREQUAL "source_of_higher_layer")
  append(low/CMakeLists.txt "target_sources(low PRIVATE ../high/high.c)")
  expect("target low compiles high/high.c of a higher layer (low uses high)")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G ${GENERATOR}
          -DZYL_CMAKE_DIR=${ZYL_CMAKE_DIR}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)

if(NOT expected)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${CASE}: the configuration failed:\n${output}\n${errors}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "${CASE}: the configuration passed:\n${output}")
endif()
# The violations are the indented lines after the check's heading.
string(REGEX MATCH "Layer check: [0-9]+ violation\\(s\\) of the layer order:\n(.*)" heading "${errors}")
if(NOT heading)
  message(FATAL_ERROR "${CASE}: no layer-check report:\n${errors}")
endif()
string(REPLACE "\n" ";" lines "${CMAKE_MATCH_1}")
set(reported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^    (.+)$")
    list(APPEND reported "${CMAKE_MATCH_1}")
  elseif(reported)
    break()
  endif()
endforeach()
if(NOT reported STREQUAL expected)
  list(JOIN reported "\n  " reported_text)
  list(JOIN expected "\n  " expected_text)
  message(FATAL_ERROR "${CASE}: reported\n  ${reported_text}\nexpected\n  ${expected_text}\n"
                      "full output:\n${errors}")
endif()
