# How a target gets metered.
#
#   zev_meter_target(<target> [REFERENCE])
#       Compiles every source of <target> through the metering pass: block steps (fuel and
#       signature), a commit on every normal way out of each function, and heap accounting at
#       every allocation, resize and release site. Use it for static libraries whose code ends up
#       in a metered module (the solver, the challenge library). REFERENCE uses the reference
#       placement of the block steps instead (the literal per-block updates through memory): the
#       same counters at every observable point, more slowly; tests build code both ways and
#       compare.
#
#   zev_add_metered_module(<name> SOURCES <src>... [LINK <lib>...] [EXPORTS <symbol>...]
#                          [REFERENCE] [NO_AUDIT])
#       Builds a metered module: a shared library whose host code is metered, which exports only
#       entry_point, help and the metering counters (and the EXPORTS given, for test fixtures),
#       takes its heap from the host's four heap operations and carries its own static copy of the
#       C++ runtime. REFERENCE meters its own sources with the reference placement (libraries in
#       LINK keep theirs; see zev_reference_copies). After every link the module audit
#       (zev-module-audit, the check of `zev-host audit`) reads the library, and a module with a
#       finding fails to build; NO_AUDIT leaves it out, for test fixtures that the tests audit.
#
#   zev_reference_copies(SUFFIX <suffix> TARGETS <target>...)
#       For each metered static or object library given, defines <target><suffix>: the same
#       sources with the same settings, metered with the reference placement. Links among the
#       given targets are redirected to their copies, so that a module linked from the copies is
#       the same code as one linked from the originals, metered the reference way throughout.
#
# Both work from any CMake project that includes this file after the zev targets exist
# (zev_metering_pass, zev_metering_runtime, zev_module_heap).

set(ZEV_METERING_DIR ${CMAKE_CURRENT_LIST_DIR}/.. CACHE INTERNAL "")
# Where the metering pass plugin is built (metering/CMakeLists.txt puts it there).
set(ZEV_METERING_PASS ${CMAKE_BINARY_DIR}/metering/zev-metering-pass.so CACHE INTERNAL "")
set(ZEV_METERING_PASS_REFERENCE ${CMAKE_BINARY_DIR}/metering/zev-metering-pass-reference.so
  CACHE INTERNAL "")
# The module audit, a build-machine tool built beside the plugin.
set(ZEV_MODULE_AUDIT ${CMAKE_BINARY_DIR}/metering/zev-module-audit CACHE INTERNAL "")

function(zev_meter_target target)
  cmake_parse_arguments(ARG "REFERENCE" "" "" ${ARGN})
  if(ARG_REFERENCE)
    set(plugin ${ZEV_METERING_PASS_REFERENCE})
    set(plugin_target zev_metering_pass_reference)
  else()
    set(plugin ${ZEV_METERING_PASS})
    set(plugin_target zev_metering_pass)
  endif()
  target_compile_options(${target} PRIVATE "-fpass-plugin=${plugin}" -fsized-deallocation)
  # The pass takes a definition in the device layer's namespace only from the layer's own headers,
  # which it tells by the file that debug information names: builds without debug information
  # get line tables (they change no code).
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-gline-tables-only>)
  # The undefined-behaviour sanitizer's vptr check looks dynamic types up in a cache indexed by
  # their addresses: metered code under it would take other branches, and charge other fuel,
  # wherever the module happens to be loaded. Metering must depend on the run alone.
  if(ZEV_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
  # Metered code goes into a shared library (the module), and the runtime's accumulators are
  # thread-local: position-independent code, whoever builds the target.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # From an installed package the plugins are files, not targets of the build.
  if(TARGET ${plugin_target})
    add_dependencies(${target} ${plugin_target})
  endif()
  # Objects must be rebuilt when the pass changes, since it rewrites them.
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  foreach(src ${srcs})
    if(src MATCHES "\\.(c|cc|cpp|cxx)$")
      set_property(SOURCE ${src} DIRECTORY ${src_dir} APPEND PROPERTY OBJECT_DEPENDS ${plugin})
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
  cmake_parse_arguments(ARG "REFERENCE;NO_AUDIT" "" "SOURCES;LINK;EXPORTS" ${ARGN})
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
  if(ARG_REFERENCE)
    zev_meter_target(${name} REFERENCE)
  else()
    zev_meter_target(${name})
  endif()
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
    -Wl,--undefined=__max_memory_usage
    # The exception-object allocation of module_heap.cpp, not the C++ runtime's.
    -Wl,--undefined=__cxa_allocate_exception -Wl,--undefined=__cxa_free_exception
    -Wl,--undefined=__cxa_allocate_dependent_exception
    -Wl,--undefined=__cxa_free_dependent_exception
    # Every thread the module starts commits what it still owes when it ends (threads.cpp).
    -Wl,--wrap=pthread_create)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  # The audit tool and the list of unmetered parts are targets of zev's own build (a project
  # that uses an installed zev package links without them).
  if(NOT ARG_NO_AUDIT AND TARGET zev_module_audit AND TARGET zev_unmetered_parts)
    add_dependencies(${name} zev_module_audit zev_unmetered_parts)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${ZEV_MODULE_AUDIT} --remove-failing --allow ${ZEV_UNMETERED_PARTS}
        --allow ${ZEV_SANITIZER_PARTS}
        $<TARGET_FILE:${name}>
      COMMENT "Auditing the metered module ${name}" VERBATIM)
  endif()
endfunction()

function(zev_reference_copies)
  cmake_parse_arguments(ARG "" "SUFFIX" "TARGETS" ${ARGN})
  # A link entry naming one of the targets, plain or as $<LINK_ONLY:...>, names its copy instead.
  function(_zev_redirect_links out)
    set(result)
    foreach(entry ${ARGN})
      foreach(t ${ARG_TARGETS})
        if(entry STREQUAL t)
          set(entry ${t}${ARG_SUFFIX})
        elseif(entry STREQUAL "$<LINK_ONLY:${t}>")
          set(entry "$<LINK_ONLY:${t}${ARG_SUFFIX}>")
        endif()
      endforeach()
      list(APPEND result "${entry}")
    endforeach()
    set(${out} "${result}" PARENT_SCOPE)
  endfunction()

  foreach(t ${ARG_TARGETS})
    set(copy ${t}${ARG_SUFFIX})
    get_target_property(kind ${t} TYPE)
    string(REPLACE "_LIBRARY" "" kind ${kind})
    get_target_property(src_dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    set(sources)
    foreach(src ${srcs})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE src)
      list(APPEND sources ${src})
    endforeach()
    add_library(${copy} ${kind} ${sources})
    foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
        INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
        INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES
        POSITION_INDEPENDENT_CODE CXX_STANDARD CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
      get_target_property(value ${t} ${prop})
      if(NOT value STREQUAL "value-NOTFOUND")
        # The original's plugin option is replaced by zev_meter_target below.
        list(FILTER value EXCLUDE REGEX "^-fpass-plugin=")
        set_property(TARGET ${copy} PROPERTY ${prop} "${value}")
      endif()
    endforeach()
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${t} ${prop})
      if(NOT value STREQUAL "value-NOTFOUND")
        _zev_redirect_links(value ${value})
        set_property(TARGET ${copy} PROPERTY ${prop} "${value}")
      endif()
    endforeach()
    zev_meter_target(${copy} REFERENCE)
  endforeach()
endfunction()
