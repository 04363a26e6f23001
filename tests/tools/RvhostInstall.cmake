# Installs the build into a scratch prefix and runs the installed rvhost
# from there: with the installed plug-ins, their FrontPanel stand-in and
# (FTDI boards) the libftdi1 stand-in beside it, none of them taken from the
# build folder. Called as
#   cmake -DBUILD=dir -DPREFIX=dir -DBINDIR=... -DLIBDIR=... -DINCLUDEDIR=... [-DFTDI=ON]
#         -P RvhostInstall.cmake
# (the folders below the prefix as the project's GNUInstallDirs named them)

function(fail)
  message(FATAL_ERROR ${ARGV})
endfunction()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("cmake --install: exit code ${rc}:\n${out}${err}")
endif()
set(bin ${PREFIX}/${BINDIR})
set(lib ${PREFIX}/${LIBDIR})
set(installed ${bin}/rvhost ${lib}/libkyz.so ${lib}/libokFrontPanel.so ${PREFIX}/${INCLUDEDIR}/rv/IHwLib.h
    ${PREFIX}/${INCLUDEDIR}/rv/rvtypes.h)
if(FTDI)
  list(APPEND installed ${lib}/libovarin.so ${lib}/libtandrel.so ${lib}/libbrastel.so ${lib}/libhwusb.so
       ${lib}/libftdifake.so)
endif()
foreach(f ${installed})
  if(NOT EXISTS ${f})
    fail("not installed: ${f}")
  endif()
endforeach()

# Runs the installed rvhost with the dynamic loader reporting each library
# it starts; every one of the project's must come from the prefix.
function(run_installed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=RV_FTDIFAKE --unset=LD_LIBRARY_PATH LD_DEBUG=files
                          ${bin}/rvhost ${ARGV}
                  WORKING_DIRECTORY ${PREFIX} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    fail("installed rvhost ${ARGV}: exit code ${rc}:\n${out}${err}")
  endif()
  string(REGEX MATCHALL "calling init: [^\n]*" inits "${err}")
  foreach(name okFrontPanel kyz ovarin ftdifake)
    string(REGEX MATCH "calling init: [^\n]*lib${name}\\.so" found "${err}")
    if(found AND NOT found MATCHES "^calling init: ${PREFIX}/")
      fail("installed rvhost ${ARGV} took ${found} from outside ${PREFIX}")
    endif()
  endforeach()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

run_installed(${lib}/libkyz.so --sim tpx3:RVHI1 --sim-counts 1,2,3 --acquire --time 0.01)
if(NOT OUT MATCHES "frames received: 1 of 1\n")
  fail("installed rvhost, kyz:\n${OUT}")
endif()
if(FTDI)
  run_installed(${lib}/libovarin.so --sim kh2:RVHI2 --acquire --time 0.01)
  if(NOT OUT MATCHES "frames received: 1 of 1\n")
    fail("installed rvhost, ovarin:\n${OUT}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
