# rv_compile_together(<target>...): the sources of a library, the simulated
# boards or the example host are compiled a few at a time as one source
# (RV_LIB_UNITY_BATCH files each; 1 compiles each file on its own), with the
# common standard headers precompiled once a target: most of a source's
# compile time goes into the headers it shares with the others. So the names
# a source keeps to itself (in its anonymous namespace, or static) differ from
# those of the other sources of its target: a clash is a compile error that
# names both. C++ targets only.
option(RV_LIB_PCH "Precompile the common standard headers of the libraries" ON)
set(RV_LIB_UNITY_BATCH 8 CACHE STRING "Library sources compiled together as one source")
function(rv_compile_together)
  foreach(t ${ARGN})
    if(RV_LIB_UNITY_BATCH GREATER 1)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RV_LIB_UNITY_BATCH})
      # a class in a source's anonymous namespace is what the source wants;
      # this warning takes a source compiled together with others for a header
      target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
    endif()
    if(RV_LIB_PCH)
      target_precompile_headers(${t} PRIVATE
        <algorithm> <array> <atomic> <chrono> <cmath> <cstdarg> <cstddef> <cstdint> <cstdio>
        <cstdlib> <cstring> <deque> <functional> <map> <memory> <mutex> <string> <thread> <vector>)
    endif()
  endforeach()
endfunction()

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

# rv_add_test_dir(LIBS...): the *Test.cpp files of a folder make one test
# program, <folder>_tests (the folder below tests/, "/" as "_"), whose name
# the folder's list finds in RV_TEST_PROGRAM. The files are compiled a few at
# a time as one source (RV_TEST_UNITY_BATCH files each; 1 compiles each file
# on its own): they share most of their headers, and compiling them together
# takes about a third of the time. So the names a file keeps to itself (in
# its anonymous namespace) must differ from those of the other files of its
# folder: a clash is a compile error that names both.
#
# CTest still runs each file's tests apart, named <folder>_<file>/<shard>: the
# program with a filter of the file's tests, in shards of about RV_TESTS_PER_SHARD tests (GoogleTest's own
# sharding). A shard is one process, so the start-up and the sanitizers' leak
# check at exit are paid once a shard rather than once a test, and the shards
# still run side by side. A line "// ctest-labels: a;b" in a test file labels
# its tests. With RV_TEST_LABEL set, only the files carrying that label make
# the programs: the ThreadSanitizer build (label "threaded") runs no other
# test, so it compiles no other.
set(RV_TESTS_PER_SHARD 5 CACHE STRING "Tests of a program that CTest runs in one process")
set(RV_TEST_LABEL "" CACHE STRING "Build and register only the test files with this label (empty: all)")
set(RV_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together as one source")
# The labels of a test file's "// ctest-labels:" line, in <var>.
function(rv_test_file_labels src var)
  file(STRINGS ${src} lbl REGEX "^// ctest-labels: ")
  string(REGEX REPLACE "^// ctest-labels: *" "" lbl "${lbl}")
  set(${var} "${lbl}" PARENT_SCOPE)
endfunction()
# The *Test.cpp files of the current folder that this build compiles (with
# RV_TEST_LABEL set, those carrying the label), in <var>.
function(rv_test_files var)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  if(NOT RV_TEST_LABEL STREQUAL "")
    set(labelled "")
    foreach(src ${tests})
      rv_test_file_labels(${src} lbl)
      if(RV_TEST_LABEL IN_LIST lbl)
        list(APPEND labelled ${src})
      endif()
    endforeach()
    set(tests ${labelled})
  endif()
  set(${var} "${tests}" PARENT_SCOPE)
endfunction()
function(rv_add_test_dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  rv_test_files(tests)
  # the folder below tests/, "/" turned into "_" (kyz/tpx3 -> kyz_tpx3)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  set(RV_TEST_PROGRAM "" PARENT_SCOPE)
  if(NOT tests)
    return()
  endif()
  set(exe ${folder}_tests)
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${exe} PRIVATE ${RV_TEST_COMPILE_OPTIONS})
  if(TARGET rvtestpch)
    target_precompile_headers(${exe} REUSE_FROM rvtestpch)
  endif()
  if(RV_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RV_TEST_UNITY_BATCH})
    # A fixture in a file's anonymous namespace is what each file wants; this
    # warning takes a file compiled together with others for a header.
    target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
  endif()
  # the suites of every file: a suite that several files share (through a
  # fixture header) is filtered test by test
  set(seen "")
  set(shared "")
  foreach(src ${tests})
    file(STRINGS ${src} defined REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    set(own "")
    foreach(t ${defined})
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${t}")
      if(NOT suite IN_LIST own)
        list(APPEND own ${suite})
        if(suite IN_LIST seen)
          list(APPEND shared ${suite})
        endif()
        list(APPEND seen ${suite})
      endif()
    endforeach()
  endforeach()
  set(threaded FALSE)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(name ${folder}_${base})
    rv_test_file_labels(${src} lbl)
    set(labels ${folder} ${lbl})
    if("threaded" IN_LIST lbl)
      set(threaded TRUE)
    endif()
    # the file's tests (a parameterised or typed test counts once) and its
    # filter: plain and fixture tests, typed (Suite/0.Test) and parameterised
    # (Prefix/Suite.Test/0) ones
    file(STRINGS ${src} defined REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    set(filter "")
    set(suites "")
    foreach(t ${defined})
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${t}")
      if(suite IN_LIST shared)
        string(REGEX REPLACE "^[A-Z_]+\\([A-Za-z0-9_]+, *([A-Za-z0-9_]+).*" "\\1" test "${t}")
        string(APPEND filter "${suite}.${test}:${suite}/*.${test}:*/${suite}.${test}/*:")
      elseif(NOT suite IN_LIST suites)
        list(APPEND suites ${suite})
        string(APPEND filter "${suite}.*:${suite}/*:*/${suite}.*:")
      endif()
    endforeach()
    list(LENGTH defined count)
    math(EXPR shards "(${count} + ${RV_TESTS_PER_SHARD} - 1) / ${RV_TESTS_PER_SHARD}")
    if(shards LESS 1)
      set(shards 1)
    endif()
    if(filter STREQUAL "")
      set(filter "-*") # no tests
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}/${i} COMMAND ${exe})
      set_tests_properties(${name}/${i} PROPERTIES LABELS "${labels}" TIMEOUT 600
        ENVIRONMENT "RV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp;GTEST_FILTER=${filter};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endforeach()
  # The ThreadSanitizer build compiles only the threaded programs.
  if(threaded)
    set_property(GLOBAL APPEND PROPERTY RV_THREADED_TESTS ${exe})
  endif()
  set(RV_TEST_PROGRAM ${exe} PARENT_SCOPE)
endfunction()
