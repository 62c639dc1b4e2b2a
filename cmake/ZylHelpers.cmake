# Helpers shared by every folder of the tree.

# zyl_links_qt(<targets...> OUT <var>): <var> is TRUE when code that links
# the targets gets Qt's usage requirements: one of them is Qt's, or links
# it publicly, directly or through other libraries.
function(zyl_links_qt)
  cmake_parse_arguments(Q "" "OUT" "" ${ARGN})
  set(pending ${Q_UNPARSED_ARGUMENTS})
  set(seen "")
  set(${Q_OUT} FALSE PARENT_SCOPE)
  while(pending)
    list(POP_FRONT pending lib)
    if(lib MATCHES "^Qt6::")
      set(${Q_OUT} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(aliased ${lib} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    # Only what a library passes on to its users (its private links, and
    # the $<LINK_ONLY:...> entries of a static library, pass nothing on).
    get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS interface)
      if(link AND NOT link MATCHES "NOTFOUND$" AND NOT link MATCHES "^\\$<LINK_ONLY:")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
endfunction()

# zyl_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#              [TIMEOUT <seconds>] [SERIAL] [LOCK <name>] [LONG] [MINUTES]
#              [LONGEST <regex>] [UNITY])
# Builds one GoogleTest executable and registers its tests with CTest, each
# with TIMEOUT seconds (default 120); SERIAL runs each of them while no other
# test runs; LOCK runs each of them while no other test of the same LOCK
# name runs (CTest's RESOURCE_LOCK), beside any other test. LONG says that
# the tests take several seconds each (whole programs, test hosts);
# MINUTES that they take a minute or more each (whole installed computers),
# and LONGEST <regex> that those whose CTest name matches take the longest.
# CTest starts the LONGEST tests first, then those of MINUTES or with a
# LOCK, then the LONG ones, then the others: on a fresh clone, with no
# earlier run's durations, the long tests then no longer start last and
# hold the run's end with free slots beside them. Every process a test
# starts ends with it: the main of zyl_testmain runs the tests below a
# guard (tests/support/process_guard.h).
# The executable's main (from zyl_testmain) also serves as the entry of the child processes that
# cross-process tests start from the same binary.
# UNITY (when ZYL_TEST_UNITY is on) compiles the sources in batches of
# ZYL_TEST_UNITY_BATCH, each batch as one translation unit: the headers are
# read once per batch. Only for tests whose sources define no file-local
# name twice.
function(zyl_add_test name)
  cmake_parse_arguments(T "SERIAL;UNITY;LONG;MINUTES" "TIMEOUT;LOCK;LONGEST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_UNITY AND ZYL_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                                             UNITY_BUILD_BATCH_SIZE ${ZYL_TEST_UNITY_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE zyl_testsupport zyl_testmain ${T_LIBS} GTest::gtest GTest::gmock)
  if(ZYL_TEST_O0)
    # After the build type's flags on the command line: the last -O counts.
    # The shared precompiled header is built the same way.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # The shared precompiled header is C++ only: a test with C sources
  # compiles without it. Qt's libraries make their users' code
  # position-independent (-fPIC), which the header, built as executable
  # code, does not match: a test that links them compiles without it too.
  set(c_sources ${T_SOURCES})
  list(FILTER c_sources INCLUDE REGEX "\\.c$")
  zyl_links_qt(${T_LIBS} OUT qt)
  if(ZYL_TEST_PCH AND NOT c_sources AND NOT qt)
    target_precompile_headers(${name} REUSE_FROM zyl_test_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The test's guard (tests/support/process_guard.h) ends it, and every
  # process it started, shortly before CTest would.
  set(cost 0)
  if(T_LOCK OR T_MINUTES OR T_LONGEST)
    set(cost 2000)
  elseif(T_LONG)
    set(cost 1000)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT} ENVIRONMENT ZYL_TEST_TIMEOUT=${T_TIMEOUT} COST ${cost})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(T_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_LOCK})
  endif()
  # Listing the tests starts the sanitized program with all its libraries:
  # seconds on a busy machine, more than the module's 5-second default.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  if(T_LONGEST)
    # Run by CTest after the discovery's file, which lists the tests found
    # in ${name}_TESTS: new tests of the program are picked up by name.
    set(longest ${CMAKE_CURRENT_BINARY_DIR}/${name}_longest.cmake)
    file(WRITE ${longest}
      "foreach(test IN LISTS ${name}_TESTS)\n"
      "  if(test MATCHES [==[${T_LONGEST}]==])\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES COST 3000)\n"
      "  endif()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${longest})
  endif()
endfunction()

# zyl_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
function(zyl_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} zyl_testsupport benchmark::benchmark)
endfunction()

# Fuzz targets (clang, ZYL_FUZZ=ON) run with AddressSanitizer and
# UndefinedBehaviorSanitizer; an undefined-behaviour report ends the run.
set(ZYL_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# zyl_add_fuzz_readers(<name> SOURCES <files...> [LIBS <targets...>])
# A static library of the readers a folder's fuzzers drive, compiled once
# more with coverage instrumentation so that the fuzzers see their branches.
function(zyl_add_fuzz_readers name)
  cmake_parse_arguments(R "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${R_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link ${ZYL_FUZZ_SANITIZERS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${R_LIBS})
endfunction()

# zyl_add_fuzz_support(<name> FROM <library> SOURCES <files...> LIBS <targets...>)
# A static library of a few sources of <library> (names relative to its
# folder), compiled as that library is, linking <targets...>: the
# fuzzers whose readers call only these link it in place of <library>, so
# that the fuzz stage does not build the whole library. Not instrumented.
function(zyl_add_fuzz_support name)
  cmake_parse_arguments(S "" "FROM" "SOURCES;LIBS" ${ARGN})
  get_target_property(dir ${S_FROM} SOURCE_DIR)
  list(TRANSFORM S_SOURCES PREPEND ${dir}/)
  add_library(${name} STATIC ${S_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
    set_property(TARGET ${name} PROPERTY ${property} "$<TARGET_PROPERTY:${S_FROM},${property}>")
  endforeach()
  target_link_libraries(${name} PUBLIC ${S_LIBS})
endfunction()

# zyl_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> TEST <test name>
#                CORPUS <seed folder>)
# A libFuzzer executable and its CTest run (label `fuzz`, 20 seconds of
# fuzzing). The run computes the whole time while most tests wait on other
# processes, so it runs at a lower priority (cmake/run_fuzzer.sh): it takes
# the processor time the tests leave and never holds up their waits. It
# starts after the long tests and before the short ones, so that the runs
# spread over the whole CTest run instead of queueing at its end. The
# checked-in seeds in corpus/<seed folder> of the calling folder are only
# read; new inputs go to corpus_<seed folder> in its build folder, findings
# to findings_<seed folder>, where they fail every later try of the run
# (cmake/run_fuzzer.sh), so that a retry cannot hide them.
function(zyl_add_fuzzer name)
  cmake_parse_arguments(F "" "TEST;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${ZYL_FUZZ_SANITIZERS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${ZYL_FUZZ_SANITIZERS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus_${F_CORPUS})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${F_TEST}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/run_fuzzer.sh ${CMAKE_CURRENT_BINARY_DIR}/findings_${F_CORPUS}
            $<TARGET_FILE:${name}> -max_total_time=20 -rss_limit_mb=2048 -timeout=10
            ${work} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_CORPUS})
  set_tests_properties(${F_TEST} PROPERTIES TIMEOUT 120 LABELS fuzz COST 500)
endfunction()

# zyl_platform_area(<name> SOURCES <files...> [LIBS <targets...>])
# One shared library per platform area (libzylplat_<name>.so); `zylplatform`
# links them all. With ZYL_LIBRARY_UNITY its sources compile in batches of
# ZYL_TEST_UNITY_BATCH, each batch as one translation unit.
#
# A platform area, once loaded, stays loaded until the process ends (linked
# with -z nodelete), as the system libraries it stands in for do: its
# process-wide objects (module and handle tables, activation and marshal
# registrations, the registry cache) are used by other libraries' threads and
# static destructors up to the process's end, so they are never freed, and a
# real unload would leave them behind unreachable. A library that loads the
# platform with it (LoadLibrary of a program that links none of ours) can
# still be unloaded itself.
function(zyl_platform_area name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(zylplat_${name} SHARED ${A_SOURCES})
  target_link_options(zylplat_${name} PRIVATE LINKER:-z,nodelete)
  if(ZYL_LIBRARY_UNITY)
    set_target_properties(zylplat_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZYL_TEST_UNITY_BATCH})
  endif()
  target_include_directories(zylplat_${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>)
  target_link_libraries(zylplat_${name} PUBLIC ${A_LIBS})
  install(TARGETS zylplat_${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY ZYL_PLATFORM_AREAS zylplat_${name})
endfunction()

# zyl_library_alias(<target> <name>)
# Makes LoadLibraryW("<name>.dll") find <target>: a symlink lib<name>.so beside
# the library in the build tree and in the install. Used for the system
# libraries that the system's code binds by their Windows names.
function(zyl_library_alias target name)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${target}>
            ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/lib${name}.so
    VERBATIM)
  install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" -E create_symlink
      \"$<TARGET_FILE_NAME:${target}>\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/lib${name}.so\")")
endfunction()

# zyl_tree_targets(<out_var>)
# Sets <out_var> to every target defined in the tree's folders. Call it after
# every folder was added.
function(zyl_tree_targets out_var)
  set(pending ${CMAKE_SOURCE_DIR})
  set(all "")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out_var} ${all} PARENT_SCOPE)
endfunction()

# zyl_shipped_libraries(<out_var>)
# Sets <out_var> to every shared library target the tree ships. A library
# ships unless it is a test's own: one defined in a tests/ folder or built
# only from sources in tests/ folders. Call it after every folder was added.
function(zyl_shipped_libraries out_var)
  zyl_tree_targets(targets)
  set(shipped "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "SHARED_LIBRARY" AND NOT type STREQUAL "MODULE_LIBRARY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(source_dir MATCHES "/tests(/|$)")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "(^|/)tests/")
        list(APPEND shipped ${target})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out_var} ${shipped} PARENT_SCOPE)
endfunction()

# zyl_shipped_programs(<out_var>)
# Sets <out_var> to every program the tree ships: executables outside test,
# benchmark and fuzz folders that are no test. Call it after every folder
# was added.
function(zyl_shipped_programs out_var)
  zyl_tree_targets(targets)
  set(shipped "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(type STREQUAL "EXECUTABLE" AND NOT source_dir MATCHES "/(tests|bench|fuzz)(/|$)")
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT "zyl_testmain" IN_LIST links)
        list(APPEND shipped ${target})
      endif()
    endif()
  endforeach()
  set(${out_var} ${shipped} PARENT_SCOPE)
endfunction()

# zyl_check_thread_safety(<targets...>): with clang, the lock rules that the
# targets' code writes as annotations (common/base/thread_annotations.h) are
# checked, and a broken rule fails the build. Other compilers ignore them.
function(zyl_check_thread_safety)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
    endforeach()
  endif()
endfunction()

# zyl_unity_products(EXCEPT <targets...>): with ZYL_PRODUCT_UNITY, every
# library and program outside the test and benchmark folders that is not a
# unity build yet compiles its sources in batches of ZYL_TEST_UNITY_BATCH,
# each batch as one translation unit (the fuzz readers too: they compile
# product sources). The targets named after EXCEPT compile each source
# alone. Call it after every folder was added.
function(zyl_unity_products)
  cmake_parse_arguments(U "" "" "EXCEPT" ${ARGN})
  if(NOT ZYL_PRODUCT_UNITY)
    return()
  endif()
  zyl_tree_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(unity ${target} UNITY_BUILD)
    if(source_dir MATCHES "/(tests|bench)(/|$)" OR "zyl_testmain" IN_LIST links OR unity
       OR target IN_LIST U_EXCEPT)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZYL_TEST_UNITY_BATCH})
  endforeach()
endfunction()
