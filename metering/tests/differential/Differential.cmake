# The differential check: programs built with both placements of the block steps, and the test
# executables that compare them.
#
#   zev_differential_program(<set> <name> SOURCES <src>... CALLS <call>...
#                            [OPTIONS <compile option>...] [LINK <lib>...]
#                            [LINK_REFERENCE <lib>...] [HOST_SOURCES <src>...] [NO_BUDGET_CUTS]
#                            [NO_PROFILE])
#       Builds <name>_optimised and <name>_reference, metered modules of the same sources (the
#       second with the reference placement, linked with LINK_REFERENCE when given, else LINK),
#       exporting the functions that CALLS names, and adds them to <set>. A call is the name of
#       an exported void() function or name=text for a void(const char*) one. HOST_SOURCES are
#       compiled once without the pass and linked into both: code that plays the host (which
#       makes the device's context and streams, as metered code may not); the programs are then
#       built without the module audit, which would find that code unmetered.
#       Unless NO_PROFILE, also <name>_optimised_profile, the profile form, which must show what
#       the optimised build shows and whose functions' fuel must add up to the fuel used after
#       every call.
#
#   zev_differential_test(<executable> <set> [ENVIRONMENT <var=value>...])
#       A test executable that compares every program of <set>, one test each.

set(ZEV_DIFFERENTIAL_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(zev_differential_program set name)
  cmake_parse_arguments(ARG "NO_BUDGET_CUTS;NO_PROFILE" ""
    "SOURCES;CALLS;OPTIONS;LINK;LINK_REFERENCE;HOST_SOURCES" ${ARGN})
  if(NOT ARG_LINK_REFERENCE)
    set(ARG_LINK_REFERENCE ${ARG_LINK})
  endif()
  set(audit)
  if(ARG_HOST_SOURCES)
    add_library(${name}_host OBJECT ${ARG_HOST_SOURCES})
    target_link_libraries(${name}_host PRIVATE ${ARG_LINK})
    set_target_properties(${name}_host PROPERTIES POSITION_INDEPENDENT_CODE ON)
    list(APPEND ARG_SOURCES $<TARGET_OBJECTS:${name}_host>)
    set(audit NO_AUDIT)
  endif()
  set(exports)
  foreach(call ${ARG_CALLS})
    string(REGEX REPLACE "=.*" "" fn "${call}")
    list(APPEND exports ${fn})
  endforeach()
  list(REMOVE_DUPLICATES exports)
  set(profile)
  set(builds ${name}_optimised ${name}_reference)
  set(profile_file "-")
  if(NOT ARG_NO_PROFILE)
    set(profile PROFILE)
    list(APPEND builds ${name}_optimised_profile)
    set(profile_file $<TARGET_FILE:${name}_optimised_profile>)
  endif()
  zev_add_metered_module(${name}_optimised SOURCES ${ARG_SOURCES} LINK ${ARG_LINK}
    EXPORTS ${exports} ${audit} ${profile})
  zev_add_metered_module(${name}_reference REFERENCE SOURCES ${ARG_SOURCES}
    LINK ${ARG_LINK_REFERENCE} EXPORTS ${exports} ${audit})
  foreach(t ${builds})
    target_compile_options(${t} PRIVATE ${ARG_OPTIONS})
    # C programs too carry the module's C++ runtime pieces (operator new, the commit).
    set_target_properties(${t} PROPERTIES LINKER_LANGUAGE CXX)
  endforeach()
  set(flags "-")
  if(ARG_NO_BUDGET_CUTS)
    set(flags "no-budget-cuts")
  endif()
  list(JOIN ARG_CALLS " " calls)
  set_property(GLOBAL APPEND PROPERTY ZEV_DIFFERENTIAL_${set}
    "${name}\t$<TARGET_FILE:${name}_optimised>\t$<TARGET_FILE:${name}_reference>\t${profile_file}\t${flags}\t${calls}")
  set_property(GLOBAL APPEND PROPERTY ZEV_DIFFERENTIAL_${set}_TARGETS ${builds})
endfunction()

function(zev_differential_test exe set)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  get_property(lines GLOBAL PROPERTY ZEV_DIFFERENTIAL_${set})
  get_property(targets GLOBAL PROPERTY ZEV_DIFFERENTIAL_${set}_TARGETS)
  list(JOIN lines "\n" content)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${exe}.manifest)
  file(GENERATE OUTPUT ${manifest} CONTENT "${content}\n")
  add_executable(${exe} ${ZEV_DIFFERENTIAL_DIR}/differential_tests.cpp)
  target_link_libraries(${exe} PRIVATE zev_metering_differential GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE "DIFFERENTIAL_MANIFEST=\"${manifest}\"")
  if(targets)
    add_dependencies(${exe} ${targets})
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
