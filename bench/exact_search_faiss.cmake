# Exact search of one exported instance by FAISS's flat L2 index and by the example module on the
# emulator, on the same number of CPU threads (bench/exact_search_faiss.cpp). Built where FAISS
# (libfaiss-dev, with OpenMP) is installed.
find_package(OpenMP QUIET COMPONENTS CXX)
find_package(faiss CONFIG QUIET)
find_package(nlohmann_json 3 QUIET)
if(faiss_FOUND AND OpenMP_CXX_FOUND AND TARGET zev_exact_search AND TARGET zev_host
   AND TARGET zev_device_module AND TARGET emulator_libraries)
  zev_add_emulator_bench(exact_search_faiss_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/exact_search_faiss.cpp
    LINK faiss OpenMP::OpenMP_CXX zev_host zev_challenges nlohmann_json::nlohmann_json
    DEVICE_MODULE OWN_MAIN)
  target_compile_definitions(exact_search_faiss_bench PRIVATE
    "EXACT_SEARCH_MODULE=\"$<TARGET_FILE:zev_exact_search>\"")
  add_dependencies(exact_search_faiss_bench zev_exact_search)
else()
  message(STATUS "bench: FAISS (libfaiss-dev) or OpenMP not found, skipping exact_search_faiss_bench")
endif()
