# rv_add_plugin(<name> SOURCES...): a hardware plug-in shared object that
# exports only its C entries (rvGetHwLib and, for ovarin, getMpx2Interface).
function(rv_add_plugin name)
  add_library(${name} SHARED ${ARGN})
  target_link_libraries(${name} PRIVATE rvshared)
  set_target_properties(${name} PROPERTIES PREFIX "lib")
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/plugin.map" "-Wl,--no-undefined")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/plugin.map)
endfunction()

# rv_add_test_dir(LIBS...): one test program per *Test.cpp of the folder,
# named <folder>_<file> (the folder below tests/, "/" as "_"). A line
# "// ctest-labels: a;b" in a test file labels its tests (the
# ThreadSanitizer run selects the label "threaded").
# CTest runs a program in shards of about RV_TESTS_PER_SHARD tests each
# (GoogleTest's own sharding), named <program>/<shard>: a shard is one
# process, so the start-up and the sanitizers' leak check at exit are paid
# once a shard rather than once a test, and the shards still run side by side.
set(RV_TESTS_PER_SHARD 5 CACHE STRING "Tests of a program that CTest runs in one process")
function(rv_add_test_dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  # the folder below tests/, "/" turned into "_" (kyz/tpx3 -> kyz_tpx3)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${folder}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_options(${exe} PRIVATE ${RV_TEST_COMPILE_OPTIONS})
    if(TARGET rvtestpch)
      target_precompile_headers(${exe} REUSE_FROM rvtestpch)
    endif()
    file(STRINGS ${src} lbl REGEX "^// ctest-labels: ")
    set(labels ${folder})
    if(lbl)
      string(REGEX REPLACE "^// ctest-labels: *" "" lbl "${lbl}")
      list(APPEND labels ${lbl})
    endif()
    # The ThreadSanitizer build compiles only the threaded programs.
    if(labels MATCHES "threaded")
      set_property(GLOBAL APPEND PROPERTY RV_THREADED_TESTS ${exe})
    endif()
    # the shards: the tests the file defines (a parameterised or typed test
    # counts once), a shard for every RV_TESTS_PER_SHARD of them
    file(STRINGS ${src} defined REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH defined count)
    math(EXPR shards "(${count} + ${RV_TESTS_PER_SHARD} - 1) / ${RV_TESTS_PER_SHARD}")
    if(shards LESS 1)
      set(shards 1)
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${exe}/${i} COMMAND ${exe})
      set_tests_properties(${exe}/${i} PROPERTIES LABELS "${labels}" TIMEOUT 600
        ENVIRONMENT "RV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp;GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endforeach()
endfunction()
