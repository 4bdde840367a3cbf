# Instance generation on the emulator (1000 queries: 25,000,000 database floats) with the build's
# device module, next to the floor of writing as many bytes with memset in the same run.
# bench/challenge_scaling.py runs it for several emulator thread counts.
if(TARGET zev_challenges AND TARGET zev_device_module AND TARGET emulator_libraries)
  add_executable(challenge_bench ${CMAKE_CURRENT_LIST_DIR}/challenge_bench.cpp)
  target_link_libraries(challenge_bench PRIVATE zev_challenges benchmark::benchmark
    ${CMAKE_DL_LIBS} $<IF:$<TARGET_EXISTS:zev_host_heap>,zev_host_heap,zev_challenges_test_heap>)
  target_include_directories(challenge_bench PRIVATE ${CMAKE_SOURCE_DIR}/vorlin/tests)
  target_compile_definitions(challenge_bench PRIVATE
    ZEV_EMULATOR_LIB_DIR="${CMAKE_BINARY_DIR}/emulator/lib"
    ZEV_DEVICE_MODULE_PATH="$<TARGET_FILE:zev_device_module>")
  add_dependencies(challenge_bench emulator_libraries zev_device_module)
endif()
