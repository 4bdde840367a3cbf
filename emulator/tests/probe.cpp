// A child process for the emulator's tests: settings read from the environment, the report
// written at exit, and faults that would spoil the test process's own context.
#include <cstdio>
#include <cstring>

#include "emulator/driver_api.hpp"

namespace {

int config() {
  int count = 0;
  std::printf("before init %d\n", cuDeviceGetCount(&count));
  const CUresult init = cuInit(0);
  std::printf("init %d\n", init);
  if (init != CUDA_SUCCESS) return 0;
  int pools = -1;
  size_t capacity = 0;
  cuDeviceGetCount(&count);
  cuDeviceGetAttribute(&pools, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, count - 1);
  cuDeviceTotalMem_v2(&capacity, 0);
  std::printf("devices %d\npools %d\ncapacity %zu\n", count, pools, capacity);
  return 0;
}

// The devices the process sees: the place of each among all emulated devices, from its name,
// and the last byte of its UUID.
int visible() {
  const CUresult init = cuInit(0);
  std::printf("init %d\n", init);
  if (init != CUDA_SUCCESS) return 0;
  int count = 0;
  cuDeviceGetCount(&count);
  for (int i = 0; i < count; ++i) {
    char name[64];
    CUuuid uuid;
    if (cuDeviceGetName(name, sizeof name, i) || cuDeviceGetUuid(&uuid, i)) return 1;
    std::printf("%d: %s, uuid ..%02x\n", i, name, static_cast<unsigned char>(uuid.bytes[15]));
  }
  return 0;
}

int setup() {
  CUcontext ctx = nullptr;
  if (cuInit(0) || cuDevicePrimaryCtxRetain(&ctx, 0) || cuCtxSetCurrent(ctx)) return 1;
  return 0;
}

// Leaves one of everything behind.
int leak() {
  if (setup()) return 1;
  CUstream stream;
  CUevent event;
  CUdeviceptr ptr;
  CUmodule module;
  if (cuStreamCreate(&stream, 1) || cuEventCreate(&event, 0) ||
      cuMemAllocAsync(&ptr, 48, stream) || cuModuleLoad(&module, ZEV_DEVICE_MODULE_PATH)) {
    return 1;
  }
  return 0;
}

// Makes and releases one of everything.
int clean() {
  if (setup()) return 1;
  CUstream stream;
  CUevent event;
  CUdeviceptr ptr;
  CUmodule module;
  if (cuStreamCreate(&stream, 1) || cuEventCreate(&event, 0) ||
      cuMemAllocAsync(&ptr, 48, stream) || cuModuleLoad(&module, ZEV_DEVICE_MODULE_PATH) ||
      cuMemFreeAsync(ptr, stream) || cuModuleUnload(module) || cuEventDestroy_v2(event) ||
      cuStreamDestroy_v2(stream) || cuDevicePrimaryCtxRelease_v2(0)) {
    return 1;
  }
  return 0;
}

int trap() {
  if (setup()) return 1;
  CUmodule module;
  CUfunction f;
  if (cuModuleLoad(&module, ZEV_DEVICE_MODULE_PATH) ||
      cuModuleGetFunction(&f, module, "trap_kernel")) {
    return 1;
  }
  std::printf("launch %d\n", cuLaunchKernel(f, 2, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr));
  std::printf("sync %d\n", cuCtxSynchronize());
  std::printf("sync again %d\n", cuStreamSynchronize(nullptr));
  return 0;
}

}  // namespace

// A block whose threads round down, then a plain kernel on the same (only) host thread: prints the
// bits of both quotients of 1 / 3 and whether the block's threads agreed.
int modes() {
  if (setup()) return 1;
  CUmodule module;
  CUfunction rounding_down, plain;
  CUdeviceptr in, out;
  const float operands[2] = {1.0f, 3.0f};
  if (cuModuleLoad(&module, ZEV_FENV_MODULE_PATH) ||
      cuModuleGetFunction(&rounding_down, module, "divide_rounding_down") ||
      cuModuleGetFunction(&plain, module, "divide") || cuMemAlloc_v2(&in, sizeof operands) ||
      cuMemAlloc_v2(&out, 64 * sizeof(float)) || cuMemcpyHtoD_v2(in, operands, sizeof operands)) {
    return 1;
  }
  void* params[] = {&in, &out};
  float block[64], after = 0.0f;
  if (cuLaunchKernel(rounding_down, 1, 1, 1, 64, 1, 1, 0, nullptr, params, nullptr) ||
      cuMemcpyDtoH_v2(block, out, sizeof block) ||
      cuLaunchKernel(plain, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr) ||
      cuMemcpyDtoH_v2(&after, out, sizeof after)) {
    return 1;
  }
  bool agree = true;
  for (float f : block) agree = agree && std::memcmp(&f, &block[0], sizeof f) == 0;
  unsigned bits_block, bits_after;
  std::memcpy(&bits_block, &block[0], sizeof bits_block);
  std::memcpy(&bits_after, &after, sizeof bits_after);
  std::printf("block %08x %s\nafter %08x\n", bits_block, agree ? "agree" : "differ", bits_after);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (!std::strcmp(argv[1], "config")) return config();
  if (!std::strcmp(argv[1], "visible")) return visible();
  if (!std::strcmp(argv[1], "leak")) return leak();
  if (!std::strcmp(argv[1], "clean")) return clean();
  if (!std::strcmp(argv[1], "trap")) return trap();
  if (!std::strcmp(argv[1], "modes")) return modes();
  return 2;
}
