# Instance generation on the emulator (1000 queries: 25,000,000 database floats) with the build's
# device module, next to the floor of writing as many bytes with memset in the same run.
# bench/challenge_scaling.py runs it for several emulator thread counts.
if(TARGET zev_challenges AND TARGET zev_device_module AND TARGET emulator_libraries)
  zev_add_emulator_bench(challenge_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/challenge_bench.cpp
    LINK zev_challenges $<IF:$<TARGET_EXISTS:zev_host_heap>,zev_host_heap,zev_challenges_test_heap>
    DEVICE_MODULE OWN_MAIN)
endif()
