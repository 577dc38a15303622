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
# per test folder, registered with ctest.
function(quorvane_add_test_dir name dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT found)
    return()
  endif()
  add_executable(${name} ${found})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_SOURCE_DIR}/build/tests)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QUORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
