# cmake --install <build> --prefix P: what a solver author builds and runs a module with, outside
# this tree, through find_package(zev CONFIG) with P in CMAKE_PREFIX_PATH.
#
#   P/include/                      zev/*.hpp (the boundary types, the entry, the meters) and,
#                                   under zev/, the headers of the device layer (vorlin, vorlin-gen),
#                                   the challenge library (challenges) and the entry (entry)
#   P/lib/                          the static libraries a module links (targets zev::...)
#   P/lib/zev/                      the metering pass plugins, the host tool's heap library, the
#                                   device module; emulator/: the emulated NVIDIA libraries
#   P/bin/zev-host                  the host tool, which finds P/lib/zev/ relative to itself, and
#                                   bench_plot.py beside it, which its bench runs
#   P/lib/cmake/zev/                the package: targets, zev_meter_target and
#                                   zev_add_metered_module (cmake/ZevMetering.cmake), and
#                                   zev_add_device_module with its header and tool (device-module/)
#
# Targets: zev::solver (everything a solver module links: entry, challenge library, device layer),
# and its parts zev::common, zev::entry, zev::challenges, zev::vorlin, zev::metering_runtime,
# zev::module_heap. Each carries its include folders, C++20, position-independent code and its
# dependencies (nlohmann_json, ZLIB) as usage requirements.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(zev_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zev)
set(zev_header_dir ${CMAKE_INSTALL_INCLUDEDIR}/zev)

# target, export name, build-tree include folder (or ""), installed include folder
set(zev_exported
  "zev_common:common::${CMAKE_INSTALL_INCLUDEDIR}"
  "zev_metering_runtime_headers:metering_runtime_headers:${CMAKE_CURRENT_SOURCE_DIR}/metering/runtime/include:${CMAKE_INSTALL_INCLUDEDIR}"
  "zev_metering_runtime:metering_runtime::"
  "zev_module_heap:module_heap::"
  "vorlin_cuda_types:cuda_types:${CMAKE_CURRENT_BINARY_DIR}/vorlin/gen:${zev_header_dir}/vorlin-gen"
  "vorlin:vorlin:${CMAKE_CURRENT_SOURCE_DIR}/vorlin/src:${zev_header_dir}/vorlin"
  "zev_challenges:challenges:${CMAKE_CURRENT_SOURCE_DIR}/zev-challenges/src:${zev_header_dir}/challenges"
  "zev_entry:entry:${CMAKE_CURRENT_SOURCE_DIR}/zev-binary/src:${zev_header_dir}/entry"
  "zev_solver:solver::")
set(zev_export_targets)
foreach(entry ${zev_exported})
  string(REPLACE ":" ";" fields "${entry}")
  list(GET fields 0 target)
  list(GET fields 1 export_name)
  list(GET fields 2 build_include)
  list(GET fields 3 install_include)
  if(NOT TARGET ${target})
    # A narrowed build (ZEV_COMPONENTS) has no package.
    return()
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  if(NOT TARGET zev::${export_name})
    add_library(zev::${export_name} ALIAS ${target})
  endif()
  if(build_include)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
      "$<BUILD_INTERFACE:${build_include}>;$<INSTALL_INTERFACE:${install_include}>")
  endif()
  get_target_property(kind ${target} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    # Linked into a module, a shared library.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
      INTERFACE_POSITION_INDEPENDENT_CODE ON)
  endif()
  list(APPEND zev_export_targets ${target})
endforeach()

install(TARGETS ${zev_export_targets} EXPORT zevTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zevTargets NAMESPACE zev:: DESTINATION ${zev_package_dir})

# Headers.
install(DIRECTORY include/zev metering/runtime/include/zev DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY vorlin/src/ DESTINATION ${zev_header_dir}/vorlin FILES_MATCHING PATTERN "*.hpp")
install(DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/vorlin/gen/vorlin DESTINATION ${zev_header_dir}/vorlin-gen
  FILES_MATCHING PATTERN "*.hpp")
install(DIRECTORY zev-challenges/src/ DESTINATION ${zev_header_dir}/challenges
  FILES_MATCHING PATTERN "*.hpp")
install(FILES zev-binary/src/hyperparameters.hpp DESTINATION ${zev_header_dir}/entry)

# The metering step: the plugins, the module's export map and the CMake functions.
install(FILES ${ZEV_METERING_PASS} ${ZEV_METERING_PASS_REFERENCE} ${ZEV_METERING_PASS_PROFILE}
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/zev)
install(FILES metering/cmake/ZevMetering.cmake DESTINATION ${zev_package_dir}/cmake)
install(FILES metering/runtime/module.map DESTINATION ${zev_package_dir}/runtime)

# The device-module tooling, and this build's device module (both forms where there are two).
install(FILES device-module/cmake/ZevDeviceModule.cmake
  DESTINATION ${zev_package_dir}/device-module/cmake)
install(FILES device-module/include/zev_device.hpp device-module/include/cooperative_groups.h
  emulator/include/zev_kernel_abi.h DESTINATION ${zev_package_dir}/device-module/include)
install(PROGRAMS device-module/tools/dynamic_shared.py
  DESTINATION ${zev_package_dir}/device-module/tools)
if(TARGET zev_device_module)
  install(FILES $<TARGET_FILE:zev_device_module> DESTINATION ${CMAKE_INSTALL_LIBDIR}/zev)
endif()
if(ZEV_GPU_MODULE_PATH)
  install(FILES ${ZEV_GPU_MODULE_PATH} DESTINATION ${CMAKE_INSTALL_LIBDIR}/zev)
endif()

# The emulator's libraries, with the links under their first candidate names; they find each
# other through $ORIGIN.
if(TARGET emulator_libraries)
  install(DIRECTORY ${ZEV_EMULATOR_LIB_DIR}/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/zev/emulator
    USE_SOURCE_PERMISSIONS)
endif()

# The host tool, with the heap library it shares with the modules it loads.
if(TARGET zev-host)
  set_target_properties(zev-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/zev")
  set_target_properties(zev_host_heap PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS zev-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # bench's plotting script, which the tool finds beside itself.
  install(PROGRAMS host/src/bench_plot.py DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS zev_host_heap LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zev)
  # The tool's default module (the retired solver), found beside the device module.
  install(FILES $<TARGET_FILE:zev> DESTINATION ${CMAKE_INSTALL_LIBDIR}/zev)
endif()

configure_package_config_file(cmake/zevConfig.cmake.in ${CMAKE_BINARY_DIR}/zevConfig.cmake
  INSTALL_DESTINATION ${zev_package_dir} PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zevConfigVersion.cmake
  VERSION 0.1.0 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zevConfig.cmake ${CMAKE_BINARY_DIR}/zevConfigVersion.cmake
  DESTINATION ${zev_package_dir})
