# Host-side cost of a kernel launch through the device layer, against a bare cuLaunchKernel of
# the same kernel, and of a launch on a fuel-check stream (with its metering step), on the
# emulator with the build's device module.
if(TARGET vorlin AND TARGET zev_device_module AND "emulator" IN_LIST ZEV_COMPONENTS)
  add_executable(vorlin_launch_bench ${CMAKE_CURRENT_LIST_DIR}/vorlin_launch_bench.cpp)
  target_link_libraries(vorlin_launch_bench PRIVATE vorlin benchmark::benchmark ${CMAKE_DL_LIBS})
  target_include_directories(vorlin_launch_bench PRIVATE ${CMAKE_SOURCE_DIR}/vorlin/tests)
  target_compile_definitions(vorlin_launch_bench PRIVATE
    ZEV_EMULATOR_LIB_DIR="${CMAKE_BINARY_DIR}/emulator/lib"
    ZEV_DEVICE_MODULE_PATH="$<TARGET_FILE:zev_device_module>")
  add_dependencies(vorlin_launch_bench emulator_libraries zev_device_module)
endif()
