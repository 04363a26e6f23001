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
# The labels of a file are joined into one: "folder+label...".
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
    # gtest_discover_tests cannot pass a list of labels through: join them
    # into one label ("shared+threaded"); ctest -L matches it as a regex.
    string(REPLACE ";" "+" labels "${labels}")
    # The ThreadSanitizer build compiles only the threaded programs.
    if(labels MATCHES "threaded")
      set_property(GLOBAL APPEND PROPERTY RV_THREADED_TESTS ${exe})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "RV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
  endforeach()
endfunction()
