# Configures the project in WORK with pkg-config blind to libftdi1 and checks
# that it leaves out every part built on libftdi1 and says so once. Called as
#   cmake -DSOURCE=dir -DWORK=dir -DGENERATOR=... [-DMAKE_PROGRAM=...]
#         [-DC_COMPILER=...] [-DCXX_COMPILER=...] [-DGTEST_DIR=...]
#         [-DBENCHMARK_DIR=...] -P CheckConfigureWithoutFtdi.cmake

cmake_minimum_required(VERSION 3.25)

function(fail)
  message(FATAL_ERROR ${ARGV})
endfunction()

file(REMOVE_RECURSE ${WORK})
# the targets as CMake's file API describes them after the configure
file(MAKE_DIRECTORY ${WORK}/.cmake/api/v1/query)
file(TOUCH ${WORK}/.cmake/api/v1/query/codemodel-v2)

# pkg-config searches an empty folder only
file(MAKE_DIRECTORY ${WORK}/no-pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${WORK}/no-pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
set(args -S ${SOURCE} -B ${WORK} -G ${GENERATOR} -DPKG_CONFIG_USE_CMAKE_PREFIX_PATH=OFF)
foreach(pass MAKE_PROGRAM:CMAKE_MAKE_PROGRAM C_COMPILER:CMAKE_C_COMPILER CXX_COMPILER:CMAKE_CXX_COMPILER
             GTEST_DIR:GTest_DIR BENCHMARK_DIR:benchmark_DIR)
  string(REPLACE ":" ";" pass "${pass}")
  list(GET pass 0 from)
  list(GET pass 1 to)
  if(${from})
    list(APPEND args -D${to}=${${from}})
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(out "${out}${err}")
if(NOT rc EQUAL 0)
  fail("configure without libftdi1: exit code ${rc}:\n${out}")
endif()

# One message speaks of FTDI, and it names the package: a status line or a
# warning (the folders' own names aside).
string(REPLACE "${WORK}" "WORK" rest "${out}\n")
string(REPLACE "${SOURCE}" "SOURCE" rest "${rest}")
string(REPLACE ";" "," rest "${rest}")
string(REGEX MATCHALL "CMake [A-Za-z ]*at [^\n]*\n(  [^\n]*\n)*|[^\n]*\n" messages "${rest}")
set(ftdi)
foreach(m IN LISTS messages)
  if(m MATCHES "[Ff][Tt][Dd][Ii]")
    list(APPEND ftdi "${m}")
  endif()
endforeach()
list(LENGTH ftdi n)
if(NOT n EQUAL 1 OR NOT ftdi MATCHES "libftdi1-dev")
  fail("want one message that speaks of FTDI, naming libftdi1-dev: found ${n}. The output:\n${out}")
endif()

# The targets: kyz and the example host are there, nothing of the FTDI
# plug-ins is, and no target compiles with libftdi1's header or links it.
file(GLOB index ${WORK}/.cmake/api/v1/reply/index-*.json)
file(READ ${index} json)
string(JSON codemodel GET "${json}" reply codemodel-v2 jsonFile)
file(READ ${WORK}/.cmake/api/v1/reply/${codemodel} json)
string(JSON targets GET "${json}" configurations 0 targets)
string(JSON count LENGTH "${targets}")
math(EXPR last "${count} - 1")
set(names)
foreach(i RANGE ${last})
  string(JSON name GET "${targets}" ${i} name)
  string(JSON file GET "${targets}" ${i} jsonFile)
  list(APPEND names ${name})
  if(name MATCHES "^(ovarin|tandrel|brastel|hwusb|usb|rvftdi|ftdifake)|^(sim_)?(ovarin|tandrel|brastel|usb)_"
     OR name MATCHES "^bench_(CompTpxStreams|Ovarin|Ovq|Tandrel|Tdqx|Brastel|Usb)")
    fail("target ${name} is configured without libftdi1")
  endif()
  file(READ ${WORK}/.cmake/api/v1/reply/${file} target)
  string(REPLACE "${WORK}" "WORK" target "${target}")
  string(REPLACE "${SOURCE}" "SOURCE" target "${target}")
  if(target MATCHES "ftdi1|SOURCE/platform/ftdifake")
    fail("target ${name} compiles with libftdi1's header or the stand-in's, or links them")
  endif()
  if(target MATCHES "\"path\" : \"(tests/)?(sim/|platform/)?(ftdi|ftdifake|ovarin|tandrel|brastel|usb)/")
    fail("target ${name} compiles sources of the FTDI part")
  endif()
endforeach()
foreach(want kyz rvshared rvsim okFrontPanel rvhost)
  if(NOT want IN_LIST names)
    fail("target ${want} is not configured without libftdi1")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
