# Cooperative kernels on the emulator: the tiled matrix product against the naive one, the cost
# of running a block's threads as fibers, and a many-block kernel for scaling with emulator
# threads (bench/emulator_scaling.py). The emulator's fiber switch and ucontext's side by side.
if(TARGET zev_device_module AND TARGET emulator_libraries)
  zev_add_emulator_bench(emulator_blocks_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/emulator_blocks_bench.cpp
    LINK vorlin_cuda_types emulator_driver DEVICE_MODULE)
endif()
if(TARGET emulator_libraries)
  add_executable(fiber_switch_bench ${CMAKE_CURRENT_LIST_DIR}/fiber_switch_bench.cpp
    ${PROJECT_SOURCE_DIR}/emulator/src/core/fiber_switch.cpp)
  target_include_directories(fiber_switch_bench PRIVATE ${PROJECT_SOURCE_DIR}/emulator/src)
  target_link_libraries(fiber_switch_bench PRIVATE benchmark::benchmark benchmark::benchmark_main)
endif()
# What barriers cost, per launch (instructions under callgrind, and time): the shared-memory
# reduction and the tiled product against their barrier-free references.
# bench/emulator_barrier_cost.py runs it.
if(TARGET zev_device_module AND TARGET emulator_libraries)
  zev_add_emulator_bench(emulator_barrier_cost SOURCES ${CMAKE_CURRENT_LIST_DIR}/emulator_barrier_cost.cpp
    LINK vorlin_cuda_types emulator_driver DEVICE_MODULE OWN_MAIN)
endif()
