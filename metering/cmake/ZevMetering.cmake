# How a target gets metered.
#
#   zev_meter_target(<target> [REFERENCE | PROFILE])
#       Compiles every source of <target> through the metering pass: block steps (fuel and
#       signature), a commit on every normal way out of each function, and heap accounting at
#       every allocation, resize and release site. Use it for static libraries whose code ends up
#       in a metered module (the solver, the challenge library). REFERENCE uses the reference
#       placement of the block steps instead (the literal per-block updates through memory): the
#       same counters at every observable point, more slowly; tests build code both ways and
#       compare. PROFILE is the profile form: the metering step unchanged, plus a fuel counter per
#       function (section `zev_profile`) that `zev-host run --profile` reads.
#
#   zev_add_metered_module(<name> SOURCES <src>... [LINK <lib>...] [EXPORTS <symbol>...]
#                          [REFERENCE] [PROFILE] [NO_AUDIT])
#       Builds a metered module: a shared library whose host code is metered, which exports only
#       entry_point, help and the metering counters (and the EXPORTS given, for test fixtures),
#       takes its heap from the host's four heap operations and carries its own static copy of the
#       C++ runtime. REFERENCE meters its own sources with the reference placement (libraries in
#       LINK keep theirs; see zev_reference_copies). After every link the module audit
#       (zev-module-audit, the check of `zev-host audit`) reads the library, and a module with a
#       finding fails to build; NO_AUDIT leaves it out, for test fixtures that the tests audit.
#       PROFILE (or the cache option ZEV_PROFILE_MODULES, for every module) also builds
#       <name>_profile, the profile form of the same module: its own sources and every metered
#       library it links from this build (copies suffixed _profile, made once) compiled with the
#       profile plugin. Libraries that come prebuilt (an installed zev's challenge library) stay
#       as they are: their fuel counts, but in no function of the profile.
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
set(ZEV_METERING_PASS_PROFILE ${CMAKE_BINARY_DIR}/metering/zev-metering-pass-profile.so
  CACHE INTERNAL "")
option(ZEV_PROFILE_MODULES "Build the profile form <module>_profile of every metered module" OFF)
# The module audit, a build-machine tool built beside the plugin.
set(ZEV_MODULE_AUDIT ${CMAKE_BINARY_DIR}/metering/zev-module-audit CACHE INTERNAL "")

function(zev_meter_target target)
  cmake_parse_arguments(ARG "REFERENCE;PROFILE" "" "" ${ARGN})
  if(ARG_REFERENCE)
    set(plugin ${ZEV_METERING_PASS_REFERENCE})
    set(plugin_target zev_metering_pass_reference)
  elseif(ARG_PROFILE)
    set(plugin ${ZEV_METERING_PASS_PROFILE})
    set(plugin_target zev_metering_pass_profile)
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
  cmake_parse_arguments(ARG "REFERENCE;PROFILE;NO_AUDIT;_PROFILE_FORM" "" "SOURCES;LINK;EXPORTS"
    ${ARGN})
  if(NOT ARG_REFERENCE AND NOT ARG__PROFILE_FORM AND (ARG_PROFILE OR ZEV_PROFILE_MODULES))
    _zev_add_profile_form(${name} ${ARGN})
  endif()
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
  elseif(ARG__PROFILE_FORM)
    zev_meter_target(${name} PROFILE)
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
  _zev_metered_copies(${ARG_SUFFIX} REFERENCE ${ARG_TARGETS})
endfunction()

# The target an entry of a link list names (through an alias, and inside $<LINK_ONLY:...>), or
# the entry itself.
function(_zev_link_target out entry)
  if(entry MATCHES "^\\$<LINK_ONLY:(.*)>$")
    set(entry ${CMAKE_MATCH_1})
  endif()
  if(TARGET "${entry}")
    get_target_property(aliased ${entry} ALIASED_TARGET)
    if(aliased)
      set(entry ${aliased})
    endif()
  endif()
  set(${out} "${entry}" PARENT_SCOPE)
endfunction()

# The link lists of a target: an interface library has only the one it passes on.
function(_zev_link_properties out t)
  get_target_property(kind ${t} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(${out} INTERFACE_LINK_LIBRARIES PARENT_SCOPE)
  else()
    set(${out} LINK_LIBRARIES INTERFACE_LINK_LIBRARIES PARENT_SCOPE)
  endif()
endfunction()

# Copies of the given targets (metered static or object libraries, and interface libraries that
# gather them) with the sources and settings of the originals and links among them redirected to
# their copies, metered in the given form (REFERENCE or PROFILE).
function(_zev_metered_copies suffix form)
  set(targets ${ARGN})
  # A link entry naming one of the targets, plain or as $<LINK_ONLY:...>, names its copy instead.
  function(_zev_redirect_links out)
    set(result)
    foreach(entry ${ARGN})
      _zev_link_target(named "${entry}")
      if(named IN_LIST targets)
        if(entry MATCHES "^\\$<LINK_ONLY:")
          set(entry "$<LINK_ONLY:${named}${suffix}>")
        else()
          set(entry ${named}${suffix})
        endif()
      endif()
      list(APPEND result "${entry}")
    endforeach()
    set(${out} "${result}" PARENT_SCOPE)
  endfunction()

  foreach(t ${targets})
    set(copy ${t}${suffix})
    get_target_property(kind ${t} TYPE)
    string(REPLACE "_LIBRARY" "" kind ${kind})
    if(kind STREQUAL "INTERFACE")
      add_library(${copy} INTERFACE)
    else()
      get_target_property(src_dir ${t} SOURCE_DIR)
      get_target_property(srcs ${t} SOURCES)
      set(sources)
      foreach(src ${srcs})
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE src)
        list(APPEND sources ${src})
      endforeach()
      add_library(${copy} ${kind} ${sources})
    endif()
    foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
        INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
        INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES
        INTERFACE_LINK_OPTIONS
        POSITION_INDEPENDENT_CODE CXX_STANDARD CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
      if(kind STREQUAL "INTERFACE" AND NOT prop MATCHES "^INTERFACE_")
        continue()
      endif()
      get_target_property(value ${t} ${prop})
      if(NOT value STREQUAL "value-NOTFOUND")
        # The original's plugin option is replaced by zev_meter_target below.
        list(FILTER value EXCLUDE REGEX "^-fpass-plugin=")
        set_property(TARGET ${copy} PROPERTY ${prop} "${value}")
      endif()
    endforeach()
    _zev_link_properties(props ${t})
    foreach(prop ${props})
      get_target_property(value ${t} ${prop})
      if(NOT value STREQUAL "value-NOTFOUND")
        _zev_redirect_links(value ${value})
        set_property(TARGET ${copy} PROPERTY ${prop} "${value}")
      endif()
    endforeach()
    if(NOT kind STREQUAL "INTERFACE")
      zev_meter_target(${copy} ${form})
    endif()
  endforeach()
endfunction()

# Whether a target of this build is metered code or links some (through its link lists); the
# targets found so far to need a copy accumulate in _zev_copy_set (the caller's scope).
function(_zev_needs_copy out t)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT TARGET ${t})
    return()
  endif()
  get_target_property(imported ${t} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(kind ${t} TYPE)
  if(NOT kind MATCHES "^(STATIC|OBJECT|INTERFACE)_LIBRARY$")
    return()
  endif()
  if(t IN_LIST _zev_copy_set)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  set(needs FALSE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(options MATCHES "-fpass-plugin=")
      set(needs TRUE)
    endif()
  endif()
  _zev_link_properties(props ${t})
  foreach(prop ${props})
    get_target_property(links ${t} ${prop})
    if(links STREQUAL "links-NOTFOUND")
      continue()
    endif()
    foreach(entry ${links})
      _zev_link_target(named "${entry}")
      _zev_needs_copy(child "${named}")
      if(child)
        set(needs TRUE)
      endif()
    endforeach()
  endforeach()
  if(needs)
    list(APPEND _zev_copy_set ${t})
    set(_zev_copy_set ${_zev_copy_set} PARENT_SCOPE)
  endif()
  set(${out} ${needs} PARENT_SCOPE)
endfunction()

# <name>_profile: the module of zev_add_metered_module(<name> ...) in the profile form. The target
# is made at once, so that settings given to both forms later reach it; what it links is decided
# at the end of the top-level directory, once every target it may reach exists (zev::solver is
# defined after the components that use it): there the metered libraries among them get their
# profile copies.
function(_zev_add_profile_form name)
  cmake_parse_arguments(ARG "REFERENCE;PROFILE;NO_AUDIT" "" "SOURCES;LINK;EXPORTS" ${ARGN})
  set(options _PROFILE_FORM)
  if(ARG_NO_AUDIT)
    list(APPEND options NO_AUDIT)
  endif()
  set(exports)
  if(ARG_EXPORTS)
    set(exports EXPORTS ${ARG_EXPORTS})
  endif()
  set(sources)
  foreach(src ${ARG_SOURCES})
    if(NOT src MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE src)
    endif()
    list(APPEND sources "${src}")
  endforeach()
  zev_add_metered_module(${name}_profile ${options} SOURCES ${sources} ${exports})
  set_property(TARGET ${name}_profile PROPERTY ZEV_PROFILE_LINKS "${ARG_LINK}")
  # The arguments of a deferred call are read when it runs: the name goes in as text now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _zev_link_profile_form [[${name}_profile]])")
endfunction()

function(_zev_link_profile_form module)
  get_target_property(wanted ${module} ZEV_PROFILE_LINKS)
  set(_zev_copy_set)
  foreach(entry ${wanted})
    _zev_link_target(named "${entry}")
    _zev_needs_copy(unused "${named}")
  endforeach()
  set(fresh)
  foreach(t ${_zev_copy_set})
    if(NOT TARGET ${t}_profile)
      list(APPEND fresh ${t})
    endif()
  endforeach()
  if(fresh)
    _zev_metered_copies(_profile PROFILE ${fresh})
  endif()
  set(links)
  foreach(entry ${wanted})
    _zev_link_target(named "${entry}")
    if(named IN_LIST _zev_copy_set)
      list(APPEND links ${named}_profile)
    else()
      list(APPEND links "${entry}")
    endif()
  endforeach()
  # The runtime and the module heap after the libraries, as zev_add_metered_module links them.
  target_link_libraries(${module} PRIVATE ${links} zev_metering_runtime zev_module_heap)
endfunction()
