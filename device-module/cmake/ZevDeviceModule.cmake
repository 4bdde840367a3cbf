# zev_add_device_module(<target> <source>...): a device module for the emulator, a CPU shared
# library built from kernel sources that include zev_device.hpp. The sources are compiled first;
# then the `extern __shared__` arrays they declare are defined (tools/dynamic_shared.py), with
# room for the largest dynamic shared memory a launch may ask for.
set(ZEV_DEVICE_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. CACHE INTERNAL "device-module sources")
set(ZEV_MAX_DYNAMIC_SHARED_BYTES 232448)
# The kernel ABI header (zev_kernel_abi.h) that zev_device.hpp includes: the emulator's, beside
# this folder in a checkout; an installed package sets it before including this file.
if(NOT ZEV_KERNEL_ABI_INCLUDE_DIR)
  set(ZEV_KERNEL_ABI_INCLUDE_DIR ${ZEV_DEVICE_MODULE_DIR}/../emulator/include)
endif()

function(zev_add_device_module target)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(ZEV_READELF NAMES ${CMAKE_READELF} readelf llvm-readelf REQUIRED)
  add_library(${target}_objects OBJECT ${ARGN})
  target_include_directories(${target}_objects PUBLIC ${ZEV_DEVICE_MODULE_DIR}/include
    ${ZEV_KERNEL_ABI_INCLUDE_DIR})
  set_target_properties(${target}_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
  # The same numbers as the GPU form on every platform: no fused multiply-adds.
  target_compile_options(${target}_objects PRIVATE -ffp-contract=off)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_dynamic_shared.cpp)
  add_custom_command(OUTPUT ${generated}
    COMMAND Python3::Interpreter ${ZEV_DEVICE_MODULE_DIR}/tools/dynamic_shared.py
            --readelf ${ZEV_READELF} --bytes ${ZEV_MAX_DYNAMIC_SHARED_BYTES} --out ${generated}
            $<TARGET_OBJECTS:${target}_objects>
    DEPENDS $<TARGET_OBJECTS:${target}_objects> ${ZEV_DEVICE_MODULE_DIR}/tools/dynamic_shared.py
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Defining the extern __shared__ arrays of ${target}")
  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_objects> ${generated})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
