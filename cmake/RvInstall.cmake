# What "cmake --install" puts under the prefix (GNUInstallDirs folders): the
# hardware plug-ins, the FrontPanel and libftdi1 stand-ins and rvhost in the
# library and program folders, the public headers (include/rv/) in the
# header folder. The installed files find one another relative to
# themselves, so the prefix works after the build folder is gone: the
# plug-ins and rvhost their FrontPanel stand-in through their run-time paths,
# rvhost the libftdi1 stand-in beside its libraries.
set(RV_INSTALLED_TARGETS)
foreach(t kyz ovarin tandrel brastel hwusb okFrontPanel ftdifake)
  if(TARGET ${t})
    list(APPEND RV_INSTALLED_TARGETS ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
if(RV_INSTALLED_TARGETS)
  install(TARGETS ${RV_INSTALLED_TARGETS} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET rvhost)
  set_target_properties(rvhost PROPERTIES INSTALL_RPATH "$ORIGIN/${RV_BIN_TO_LIB}")
  install(TARGETS rvhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/rv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
