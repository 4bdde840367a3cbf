# Host-code metering overhead: one workload, three builds.
if(NOT TARGET zev_metering_pass OR NOT TARGET zev_host)
  return()
endif()
zev_add_metered_module(bench_workload_metered SOURCES ${CMAKE_CURRENT_LIST_DIR}/metering_workload.cpp
  EXPORTS workload)
add_library(bench_workload_plain SHARED ${CMAKE_CURRENT_LIST_DIR}/metering_workload.cpp)
add_library(bench_workload_profiled SHARED ${CMAKE_CURRENT_LIST_DIR}/metering_workload.cpp)
target_compile_options(bench_workload_profiled PRIVATE -fprofile-instr-generate)
target_link_options(bench_workload_profiled PRIVATE -fprofile-instr-generate)
foreach(t bench_workload_metered bench_workload_plain bench_workload_profiled)
  target_compile_options(${t} PRIVATE -O2)
endforeach()

add_executable(metering_bench ${CMAKE_CURRENT_LIST_DIR}/metering_bench.cpp)
target_link_libraries(metering_bench PRIVATE zev_host benchmark::benchmark ${CMAKE_DL_LIBS})
add_dependencies(metering_bench bench_workload_metered bench_workload_plain bench_workload_profiled)
target_compile_definitions(metering_bench PRIVATE
  "BENCH_METERED=\"$<TARGET_FILE:bench_workload_metered>\""
  "BENCH_PLAIN=\"$<TARGET_FILE:bench_workload_plain>\""
  "BENCH_PROFILED=\"$<TARGET_FILE:bench_workload_profiled>\"")
