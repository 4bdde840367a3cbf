# Host-code metering overhead: one workload, three builds.
if(NOT TARGET zev_metering_pass OR NOT TARGET zev_host)
  return()
endif()
# PROFILE: bench_workload_metered_profile, the profile form, for its overhead against the normal form.
zev_add_metered_module(bench_workload_metered SOURCES ${CMAKE_CURRENT_LIST_DIR}/metering_workload.cpp
  EXPORTS workload PROFILE)
add_library(bench_workload_plain SHARED ${CMAKE_CURRENT_LIST_DIR}/metering_workload.cpp)
add_library(bench_workload_profiled SHARED ${CMAKE_CURRENT_LIST_DIR}/metering_workload.cpp)
target_compile_options(bench_workload_profiled PRIVATE -fprofile-instr-generate)
target_link_options(bench_workload_profiled PRIVATE -fprofile-instr-generate)
foreach(t bench_workload_metered bench_workload_metered_profile bench_workload_plain
    bench_workload_profiled)
  target_compile_options(${t} PRIVATE -O2)
endforeach()

add_executable(metering_bench ${CMAKE_CURRENT_LIST_DIR}/metering_bench.cpp)
target_link_libraries(metering_bench PRIVATE zev_host benchmark::benchmark ${CMAKE_DL_LIBS})
add_dependencies(metering_bench bench_workload_metered bench_workload_plain bench_workload_profiled)
target_compile_definitions(metering_bench PRIVATE
  "BENCH_METERED=\"$<TARGET_FILE:bench_workload_metered>\""
  "BENCH_PLAIN=\"$<TARGET_FILE:bench_workload_plain>\""
  "BENCH_PROFILED=\"$<TARGET_FILE:bench_workload_profiled>\"")

# The mixed workload (metering_mixed.cpp) in four builds, each at three function alignments:
# plain, metered by the pass, and the two peers (clang's -fprofile-instr-generate and
# SanitizerCoverage's inline 8-bit counters). All link the module heap and their C++ runtime the
# same way, so that they differ only in instrumentation. bench/metering_overhead.py runs them
# through metering_driver.
#
# Each of those also exists at three further code offsets: a filler of 80, 160 or 240 bytes
# linked ahead of the workload moves all of its code. Where a function lands relative to 64-byte
# lines and the predictors' index bits changes its speed on its own (the same build ran 1.0 to
# 1.3 times as long at different offsets), so time ratios taken at one layout per alignment
# measure that layout as much as the instrumentation; the script reports both.
#
# ZEV_BENCH_MIXED_FLAGS adds compile options to all four builds alike, for measuring the same
# comparison under another code generation (e.g. -msse3, whose fisttp converts a long double
# without the x87 control-word writes whose cost depends on where they fall; see
# bench/x87_positions.py).
set(ZEV_BENCH_MIXED_FLAGS "" CACHE STRING "Extra compile options of every build of the mixed metering workload")
set(zev_bench_map ${CMAKE_CURRENT_BINARY_DIR}/bench_workload.map)
file(WRITE ${zev_bench_map} "{ global: mixed_workload; workload; local: *; };\n")
set(zev_mixed_modules)
foreach(offset 0 80 160 240)
  set(pad_source)
  set(suffix)
  if(NOT offset EQUAL 0)
    # Top-level assembly, no function: nothing for an instrumentation to touch.
    set(pad_source ${CMAKE_CURRENT_BINARY_DIR}/mixed_offset_${offset}.cpp)
    file(CONFIGURE OUTPUT ${pad_source} CONTENT
      "// Generated: ${offset} bytes of filler ahead of the workload's code.\nasm(\".text\\n\\t.fill ${offset}, 1, 0xcc\\n\");\n")
    set(suffix _o${offset})
    # The metered builds take it as an object compiled without the pass: metered code may hold
    # no file-scope asm (a function there would escape the meter).
    add_library(bench_mixed_pad${suffix} OBJECT ${pad_source})
    set(metered_pad $<TARGET_OBJECTS:bench_mixed_pad${suffix}>)
  else()
    set(metered_pad)
  endif()
  foreach(align 16 32 64)
    foreach(kind plain metered profile sancov)
      set(t bench_mixed_${kind}_a${align}${suffix})
      set(forms ${t})
      if(kind STREQUAL "metered")
        # The profile form at one layout, for its instruction count against the normal form's.
        set(profile)
        if(align EQUAL 16 AND offset EQUAL 0)
          set(profile PROFILE)
          list(APPEND forms ${t}_profile)
        endif()
        zev_add_metered_module(${t} SOURCES ${metered_pad} ${CMAKE_CURRENT_LIST_DIR}/metering_mixed.cpp
          EXPORTS mixed_workload ${profile})
      else()
        add_library(${t} SHARED ${pad_source} ${CMAKE_CURRENT_LIST_DIR}/metering_mixed.cpp)
        target_link_libraries(${t} PRIVATE zev_module_heap)
        target_link_options(${t} PRIVATE -static-libstdc++ -static-libgcc
          "-Wl,--version-script=${zev_bench_map}")
        set_target_properties(${t} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
      endif()
      if(kind STREQUAL "profile")
        target_compile_options(${t} PRIVATE -fprofile-instr-generate)
        target_link_options(${t} PRIVATE -fprofile-instr-generate)
      elseif(kind STREQUAL "sancov")
        target_compile_options(${t} PRIVATE -fsanitize-coverage=inline-8bit-counters)
      endif()
      foreach(form ${forms})
        target_compile_options(${form} PRIVATE -O2 -falign-functions=${align} ${ZEV_BENCH_MIXED_FLAGS})
        # Valgrind cannot read every DWARF 5 form that clang writes; it needs only the symbols.
        target_link_options(${form} PRIVATE -Wl,--strip-debug)
        set_target_properties(${form} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/mixed)
        list(APPEND zev_mixed_modules ${form})
      endforeach()
    endforeach()
  endforeach()
endforeach()

add_executable(metering_driver ${CMAKE_CURRENT_LIST_DIR}/metering_driver.cpp)
target_link_libraries(metering_driver PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(metering_driver PROPERTIES ENABLE_EXPORTS ON)
target_link_options(metering_driver PRIVATE -Wl,--strip-debug)
foreach(t bench_workload_metered bench_workload_metered_profile bench_workload_plain)
  target_link_options(${t} PRIVATE -Wl,--strip-debug)
endforeach()
add_dependencies(metering_driver ${zev_mixed_modules} bench_workload_metered
  bench_workload_metered_profile bench_workload_plain)
