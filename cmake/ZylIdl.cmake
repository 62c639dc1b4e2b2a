# zyl_idl(<target> <file.idl>... [INCLUDES <dirs>...])
#
# Compiles IDL files with tools/zylidl at build time and adds the outputs to
# <target>: <name>.h in ${CMAKE_BINARY_DIR}/idl (added to the target's
# include path, PUBLIC) and, for files with a library block, <name>.tlb in the
# library directory beside the shared libraries, where LoadTypeLib finds it
# by file name (and installed there, unless the file lies under tests/). Imports are looked for beside the importing file and in
# INCLUDES; the generated header includes "<imported>.h", so an imported IDL
# file (other than the standard oaidl/ocidl/objidl/unknwn/wtypes) must be
# compiled with zyl_idl too, for this target or one it links. Usable from any
# folder, before or after tools/ is added.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZYL_IDL_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../tools/zylidl/zylidl.py CACHE INTERNAL "")

function(zyl_idl target)
  cmake_parse_arguments(I "" "" "INCLUDES" ${ARGN})
  set(header_dir ${CMAKE_BINARY_DIR}/idl)
  if(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
    set(tlb_dir ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  else()
    set(tlb_dir ${CMAKE_BINARY_DIR}/lib)
  endif()
  set(include_args)
  foreach(dir ${I_INCLUDES})
    get_filename_component(abs_dir ${dir} ABSOLUTE)
    list(APPEND include_args -I ${abs_dir})
  endforeach()
  foreach(idl ${I_UNPARSED_ARGUMENTS})
    get_filename_component(abs ${idl} ABSOLUTE)
    get_filename_component(stem ${idl} NAME_WE)
    get_filename_component(idl_dir ${abs} DIRECTORY)
    file(GLOB neighbours ${idl_dir}/*.idl)
    set(header ${header_dir}/${stem}.h)
    set(outputs ${header})
    set(tlb_args)
    file(STRINGS ${abs} library_lines REGEX "^[ \t]*library[ \t]+[A-Za-z_]")
    if(library_lines)
      set(tlb ${tlb_dir}/${stem}.tlb)
      list(APPEND outputs ${tlb})
      set(tlb_args --tlb ${tlb})
    endif()
    # One generator target per IDL file, whichever folders use it: outputs
    # are named by the file's stem, so two different files may not share one.
    set(gen zylidl_${stem})
    if(TARGET ${gen})
      get_target_property(known_source ${gen} ZYL_IDL_SOURCE)
      if(NOT known_source STREQUAL abs)
        message(FATAL_ERROR "zyl_idl: ${abs} and ${known_source} would both generate ${stem}.h")
      endif()
    else()
      add_custom_command(
        OUTPUT ${outputs}
        COMMAND Python3::Interpreter ${ZYL_IDL_COMPILER} ${abs} --header ${header} ${tlb_args} ${include_args}
        DEPENDS ${abs} ${neighbours} ${ZYL_IDL_COMPILER}
        COMMENT "zylidl ${idl}"
        VERBATIM)
      add_custom_target(${gen} DEPENDS ${outputs})
      set_target_properties(${gen} PROPERTIES ZYL_IDL_SOURCE ${abs})
    endif()
    add_dependencies(${target} ${gen})
    # Type libraries of the shipped interfaces go beside the installed
    # libraries, where LoadTypeLib looks for them; test interfaces stay put.
    if(library_lines AND NOT abs MATCHES "/tests/")
      install(FILES ${tlb} DESTINATION ${CMAKE_INSTALL_LIBDIR} OPTIONAL)
    endif()
  endforeach()
  # The generated headers include platform headers from the source root.
  target_include_directories(${target} PUBLIC ${header_dir} ${CMAKE_SOURCE_DIR})
endfunction()
