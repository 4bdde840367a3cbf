# How a target gets metered.
#
#   zev_meter_target(<target>)
#       Compiles every source of <target> through the metering pass: block steps (fuel and
#       signature), a commit on every normal way out of each function, and heap accounting at
#       every allocation, resize and release site. Use it for static libraries whose code ends up
#       in a metered module (the solver, the challenge library).
#
#   zev_add_metered_module(<name> SOURCES <src>... [LINK <lib>...] [EXPORTS <symbol>...])
#       Builds a metered module: a shared library whose host code is metered, which exports only
#       entry_point, help and the metering counters (and the EXPORTS given, for test fixtures),
#       takes its heap from the host's four heap operations and carries its own static copy of the
#       C++ runtime.
#
# Both work from any CMake project that includes this file after the zev targets exist
# (zev_metering_pass, zev_metering_runtime, zev_module_heap).

set(ZEV_METERING_DIR ${CMAKE_CURRENT_LIST_DIR}/.. CACHE INTERNAL "")
# Where the metering pass plugin is built (metering/CMakeLists.txt puts it there).
set(ZEV_METERING_PASS ${CMAKE_BINARY_DIR}/metering/zev-metering-pass.so CACHE INTERNAL "")

function(zev_meter_target target)
  target_compile_options(${target} PRIVATE
    "-fpass-plugin=${ZEV_METERING_PASS}"
    -fsized-deallocation)
  add_dependencies(${target} zev_metering_pass)
  # Objects must be rebuilt when the pass changes, since it rewrites them.
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  foreach(src ${srcs})
    if(src MATCHES "\\.(c|cc|cpp|cxx)$")
      set_property(SOURCE ${src} DIRECTORY ${src_dir} APPEND PROPERTY OBJECT_DEPENDS
        ${ZEV_METERING_PASS})
    endif()
  endforeach()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "STATIC_LIBRARY" OR kind STREQUAL "OBJECT_LIBRARY")
    target_link_libraries(${target} PUBLIC zev_metering_runtime)
  else()
    target_link_libraries(${target} PRIVATE zev_metering_runtime)
  endif()
endfunction()

function(zev_add_metered_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;EXPORTS" ${ARGN})
  set(map ${ZEV_METERING_DIR}/runtime/module.map)
  if(ARG_EXPORTS)
    file(READ ${map} map_text)
    list(JOIN ARG_EXPORTS ";\n    " extra)
    string(REPLACE "    help;" "    help;\n    ${extra};" map_text "${map_text}")
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    # Written only when its text changes: the map is a link dependency (LINK_DEPENDS below), and
    # a new timestamp at every configure would relink the module every time.
    file(WRITE ${map}.new "${map_text}")
    file(COPY_FILE ${map}.new ${map} ONLY_IF_DIFFERENT)
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  zev_meter_target(${name})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    PREFIX "lib")
  target_link_libraries(${name} PRIVATE ${ARG_LINK} zev_metering_runtime zev_module_heap)
  target_link_options(${name} PRIVATE
    -static-libstdc++ -static-libgcc
    "-Wl,--version-script=${map}"
    # The counters live in the runtime archive; make sure they are always linked in.
    -Wl,--undefined=__fuel_remaining -Wl,--undefined=__runtime_signature
    -Wl,--undefined=__curr_memory_usage -Wl,--undefined=__total_memory_usage
    -Wl,--undefined=__max_memory_usage)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
