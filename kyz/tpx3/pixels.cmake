# The kyz Timepix3 hit container as a static library, linked by the kyz
# plug-in and by the container's tests. Include this file from any folder.
if(NOT TARGET kyzpixels)
  add_library(kyzpixels STATIC ${CMAKE_CURRENT_LIST_DIR}/Tpx3PixelsKyz.cpp)
  # includes name the family folder ("tpx3/Tpx3PixelsKyz.h")
  target_include_directories(kyzpixels PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(kyzpixels PUBLIC rvshared)
endif()
