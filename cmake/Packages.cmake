# Helpers that keep the per-directory CMake files short: sources are picked up
# by glob so that adding a file to a package needs no CMake edit.

# quorvane_glob_sources(<out-var> <dir>...): every .cpp below the dirs, except
# program entries (files named *_main.cpp).
function(quorvane_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER found EXCLUDE REGEX "_main\\.cpp$")
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# quorvane_add_test_dir(<name> <dir> <libs>...): one GoogleTest executable
# per test folder, registered with ctest; its main (tests/support/test_entry.cpp)
# gives the tests a home of their own.
function(quorvane_add_test_dir name dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT found)
    return()
  endif()
  add_executable(${name} ${found})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock quorvane_test_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUORVANE_OUTPUT_DIR}/tests)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QUORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# quorvane_include_rule(<target> <name> ALLOWED <pkg>... DIRS <dir>... [EXCLUDE <dir>...]):
# before <target> builds, every header and source below DIRS (minus EXCLUDE)
# is scanned by CheckIncludes.cmake; an include of a package outside ALLOWED
# fails the build. Re-run only when one of those files changes.
function(quorvane_include_rule target name)
  cmake_parse_arguments(R "" "" "ALLOWED;DIRS;EXCLUDE" ${ARGN})
  set(files)
  foreach(dir IN LISTS R_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  foreach(dir IN LISTS R_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(rule_dir ${CMAKE_BINARY_DIR}/include_rules)
  list(JOIN files "\n" listing)
  file(CONFIGURE OUTPUT ${rule_dir}/${name}.files CONTENT "${listing}\n" @ONLY)
  list(JOIN R_ALLOWED "," allowed)
  add_custom_command(OUTPUT ${rule_dir}/${name}.ok
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DALLOWED=${allowed} -DFILES=${rule_dir}/${name}.files
            -DSTAMP=${rule_dir}/${name}.ok -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${files} ${rule_dir}/${name}.files ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes of ${name}" VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${rule_dir}/${name}.ok)
  add_dependencies(${target} ${target}_includes)
endfunction()

# quorvane_backend_package(<pkg> [DIR <dir>] [EXCLUDE <dir>...] [DEPENDS <pkg>...] [LIBS <lib>...]):
# the library quorvane_backend_<pkg> from the package's sources (an interface
# library when it has headers only), linking the packages directly below it
# PRIVATE. It may include its own headers and those of every package it
# reaches through DEPENDS; packages are declared bottom-up.
function(quorvane_backend_package pkg)
  cmake_parse_arguments(P "" "DIR" "EXCLUDE;DEPENDS;LIBS" ${ARGN})
  if(NOT P_DIR)
    set(P_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${pkg})
  endif()
  quorvane_glob_sources(sources ${P_DIR})
  foreach(dir IN LISTS P_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(target quorvane_backend_${pkg})
  set(deps)
  set(allowed ${pkg})
  foreach(dep IN LISTS P_DEPENDS)
    get_property(reach GLOBAL PROPERTY QUORVANE_REACH_${dep})
    if(NOT reach)
      message(FATAL_ERROR "package ${pkg} depends on ${dep}, which is not declared before it")
    endif()
    list(APPEND deps quorvane_backend_${dep})
    list(APPEND allowed ${reach})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QUORVANE_REACH_${pkg} ${allowed})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_compile_options(${target} PRIVATE ${QUORVANE_WARNINGS})
    target_link_libraries(${target} PUBLIC quorvane_backend_flags PRIVATE ${deps} ${P_LIBS})
    # One precompiled header for every package (same flags), built once.
    target_precompile_headers(${target} REUSE_FROM quorvane_backend_pch)
    if(CCACHE_PROGRAM)
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE quorvane_backend_flags ${deps} ${P_LIBS})
  endif()
  quorvane_include_rule(${target} ${pkg} ALLOWED ${allowed} DIRS ${P_DIR} EXCLUDE ${P_EXCLUDE})
endfunction()
