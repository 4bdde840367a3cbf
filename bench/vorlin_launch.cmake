# Host-side cost of a kernel launch through the device layer, against a bare cuLaunchKernel of
# the same kernel, and of a launch on a fuel-check stream (with its metering step), on the
# emulator with the build's device module.
if(TARGET vorlin AND TARGET zev_device_module AND "emulator" IN_LIST ZEV_COMPONENTS)
  zev_add_emulator_bench(vorlin_launch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vorlin_launch_bench.cpp
    LINK vorlin DEVICE_MODULE)
endif()
