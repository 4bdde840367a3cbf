# Exact search of one exported instance by FAISS's flat L2 index and by the example module on the
# emulator, on the same number of CPU threads, with OpenBLAS's sgemm of the same product as the
# floor (bench/exact_search_faiss.cpp). Built where FAISS
# (libfaiss-dev, with OpenMP) is installed.
find_package(OpenMP QUIET COMPONENTS CXX)
find_package(faiss CONFIG QUIET)
find_package(nlohmann_json 3 QUIET)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ZEV_BENCH_OPENBLAS QUIET IMPORTED_TARGET openblas)
endif()
if(faiss_FOUND AND OpenMP_CXX_FOUND AND TARGET zev_exact_search AND TARGET zev_host
   AND TARGET zev_device_module AND TARGET emulator_libraries AND TARGET PkgConfig::ZEV_BENCH_OPENBLAS)
  zev_add_emulator_bench(exact_search_faiss_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/exact_search_faiss.cpp
    LINK faiss OpenMP::OpenMP_CXX PkgConfig::ZEV_BENCH_OPENBLAS zev_host zev_challenges nlohmann_json::nlohmann_json
    DEVICE_MODULE OWN_MAIN)
  target_compile_definitions(exact_search_faiss_bench PRIVATE
    "EXACT_SEARCH_MODULE=\"$<TARGET_FILE:zev_exact_search>\"")
  add_dependencies(exact_search_faiss_bench zev_exact_search)
else()
  message(STATUS "bench: FAISS (libfaiss-dev), OpenMP or OpenBLAS not found, skipping exact_search_faiss_bench")
endif()
