# Device-layer tables: filling the driver table and the cost of one forwarding call, against the
# emulator's libraries.
if(TARGET vorlin AND "emulator" IN_LIST ZEV_COMPONENTS)
  add_executable(vorlin_bench ${CMAKE_CURRENT_LIST_DIR}/vorlin_bench.cpp)
  target_link_libraries(vorlin_bench PRIVATE vorlin benchmark::benchmark ${CMAKE_DL_LIBS})
  target_include_directories(vorlin_bench PRIVATE ${CMAKE_SOURCE_DIR}/vorlin/tests)
  target_compile_definitions(vorlin_bench PRIVATE
    ZEV_EMULATOR_LIB_DIR="${CMAKE_BINARY_DIR}/emulator/lib")
  add_dependencies(vorlin_bench emulator_libraries)
endif()
