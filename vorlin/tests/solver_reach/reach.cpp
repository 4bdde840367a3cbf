// What code built outside the device layer (a module, a solver) can reach of it: compiled with
// the include path such code gets, once per REACH_* case. The solver interface compiles
// (REACH_SOLVER_INTERFACE); every other case names something the layer keeps to itself, and
// must fail to compile.
#include "cublas/safe.hpp"
#include "driver/safe/launch.hpp"

#if defined(REACH_DRIVER_TABLE)
#include "driver/sys.hpp"  // the driver's table and wrappers (cuLaunchKernel, cuModuleGetGlobal)
#endif

namespace safe = vorlin::driver::safe;

int reach(std::shared_ptr<safe::CudaStream> stream, std::shared_ptr<safe::CudaModule> module) {
#if defined(REACH_SOLVER_INTERFACE)
  auto buffer = stream->alloc_zeros<float>(4);
  auto fork = stream->fork();
  auto function = module->load_function("kernel");
  auto blas = vorlin::cublas::safe::CudaBlas::create(stream);
  (void)vorlin::cublas::sys::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, nullptr,
                                            nullptr, 1, nullptr, 1, nullptr, nullptr, 1);
  auto launched = stream->launch_builder(function.value()).arg(buffer.value()).launch({}, {}, 0);
  return buffer.ok() && fork.ok() && blas.ok() && launched.ok();
#elif defined(REACH_DRIVER_TABLE)
  return vorlin::driver::sys::culib().cuMemAlloc_v2 != nullptr;
#elif defined(REACH_CUBLAS_TABLE)
  return vorlin::cublas::sys::culib().cublasSgemm_v2 != nullptr;
#elif defined(REACH_RAW_ALLOCATION)
  return vorlin::driver::result::malloc_sync(64 << 20).ok();
#elif defined(REACH_RAW_LAUNCH)
  return vorlin::driver::sys::cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr,
                                             nullptr);
#elif defined(REACH_STREAM_MEMORY_STEP)
  return stream->device_alloc(64).ok();
#elif defined(REACH_MEMORY_COUNT)
  stream->context()->uncount_device_memory(64);
  return 0;
#elif defined(REACH_ACCOUNT)
  return static_cast<int>(std::const_pointer_cast<safe::GpuFuelAccount>(stream->fuel_account())
                              ->add(0));
#elif defined(REACH_QUEUE)
  auto function = module->load_function("kernel");
  return stream->launch_builder(function.value()).queue({}, {}, 0, false).ok();
#elif defined(REACH_UNMETERED_RUN)
  auto function = module->load_function("kernel");
  return stream->launch_builder(function.value()).run({}, {}, 0, false).ok();
#elif defined(REACH_RUNTIME_WRAPPERS)
  return vorlin::runtime::sys::cudaMalloc(nullptr, 64);
#endif
}
