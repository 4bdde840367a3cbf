# Device-layer tables: filling the driver table and the cost of one forwarding call, against the
# emulator's libraries.
if(TARGET vorlin AND "emulator" IN_LIST ZEV_COMPONENTS)
  zev_add_emulator_bench(vorlin_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vorlin_bench.cpp LINK vorlin)
endif()
