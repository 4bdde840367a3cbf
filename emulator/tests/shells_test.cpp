// The emulator's library shells: each exports every entry of its table under the vendor file
// name, the driver's error-text entries work, and the rest answer "not supported".
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cublas/sys.hpp"
#include "cublaslt/sys.hpp"
#include "curand/sys.hpp"
#include "driver/sys.hpp"
#include "emulator/cublas_api.hpp"
#include "emulator/cublaslt_api.hpp"
#include "emulator/curand_api.hpp"
#include "emulator/driver_api.hpp"
#include "emulator/nvrtc_api.hpp"
#include "emulator/runtime_api.hpp"
#include "nvrtc/sys.hpp"
#include "runtime/sys.hpp"
#include "vorlin/cuda_status.hpp"

namespace {

namespace fs = std::filesystem;

// Opens a shell by its full path, so the loader's search path cannot substitute an installed
// library of the same name. RTLD_NOW resolves every undefined function at load, so a shell with an
// unresolved reference fails here and not at a later call. RTLD_LOCAL keeps its symbols out of the
// global scope. A failure is recorded with EXPECT, since a gtest ASSERT cannot be used in a
// function that returns a value; callers must still check for null.
void* open_shell(const std::string& file) {
  void* handle =
      dlopen((std::string(ZEV_EMULATOR_LIB_DIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle;
}

// F is a function type, given by callers as decltype of the header's declaration, so the pointer
// has that exact signature while the address comes from the opened shell. dlsym gives null for a
// name the library does not export.
template <class F>
F* entry(void* handle, const char* name) {
  return reinterpret_cast<F*>(dlsym(handle, name));
}

// The ASSERT on the handle returns from this helper only, so the caller goes on to the next
// library after one fails to open. Missing names are collected with EXPECT, so one run lists them
// all.
template <class Names>
void expect_exports(const std::string& file, const std::string& base, const Names& names) {
  void* handle = open_shell(file);
  ASSERT_NE(handle, nullptr);
  for (const char* name : names) EXPECT_NE(dlsym(handle, name), nullptr) << file << ": " << name;
  // The first candidate name leads to the same shell.
  const fs::path dir(ZEV_EMULATOR_LIB_DIR);
  // canonical follows symbolic links, so for base "cuda" both libcuda.so and libcuda.so.1 must end
  // at one real file. It throws when a path does not exist, which gtest also reports as a failure.
  EXPECT_EQ(fs::canonical(dir / ("lib" + base + ".so")), fs::canonical(dir / file));
}

TEST(Shells, ExportEveryEntryUnderTheVendorFileNames) {
  using namespace vorlin;
  expect_exports("libcuda.so.1", "cuda", driver::sys::kEntryNames);
  expect_exports("libcudart.so.12", "cudart", runtime::sys::kEntryNames);
  expect_exports("libnvrtc.so.12", "nvrtc", nvrtc::sys::kEntryNames);
  expect_exports("libcublas.so.12", "cublas", cublas::sys::kEntryNames);
  expect_exports("libcublasLt.so.12", "cublasLt", cublaslt::sys::kEntryNames);
  expect_exports("libcurand.so.10", "curand", curand::sys::kEntryNames);
}

TEST(Shells, DriverNamesAndDescribesEveryStatus) {
  void* driver = open_shell("libcuda.so.1");
  ASSERT_NE(driver, nullptr);
  auto* get_name = entry<decltype(cuGetErrorName)>(driver, "cuGetErrorName");
  auto* get_string = entry<decltype(cuGetErrorString)>(driver, "cuGetErrorString");
  // The expected names come from the project's own status table, so a status added there without
  // support in the shell fails here.
  for (const vorlin::status::StatusName& s : vorlin::status::kDriverStatuses) {
    const char* name = nullptr;
    const char* text = nullptr;
    ASSERT_EQ(get_name(static_cast<CUresult>(s.code), &name), CUDA_SUCCESS) << s.name;
    EXPECT_STREQ(name, s.name);
    ASSERT_EQ(get_string(static_cast<CUresult>(s.code), &text), CUDA_SUCCESS) << s.name;
    // Must stop the test on null: the next line builds a std::string from the pointer, which is
    // undefined for null.
    ASSERT_NE(text, nullptr);
    // Only asks for a text of some length, so the wording can change without breaking the test.
    EXPECT_GT(std::string(text).size(), 5u) << s.name;
  }
  // Codes the driver does not know, our own out-of-fuel status among them.
  for (int code : {1000, 4242, -1}) {
    // A non-null start value proves that the call itself writes null for an unknown code; it is
    // set again below because the first call has cleared it.
    const char* text = "untouched";
    EXPECT_EQ(get_name(static_cast<CUresult>(code), &text), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(text, nullptr);
    text = "untouched";
    EXPECT_EQ(get_string(static_cast<CUresult>(code), &text), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(text, nullptr);
  }
  EXPECT_EQ(get_name(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST(Shells, OtherEntriesAnswerNotSupported) {
  void* driver = open_shell("libcuda.so.1");
  void* runtime = open_shell("libcudart.so.12");
  void* nvrtc = open_shell("libnvrtc.so.12");
  void* cublas = open_shell("libcublas.so.12");
  void* cublaslt = open_shell("libcublasLt.so.12");
  void* curand = open_shell("libcurand.so.10");
  // All six handles are needed before the first lookup, as dlsym on a null handle would not search
  // the intended shell.
  ASSERT_TRUE(driver && runtime && nvrtc && cublas && cublaslt && curand);

  CUdeviceptr ptr = 0;
  EXPECT_EQ(entry<decltype(cuMemAllocManaged)>(driver, "cuMemAllocManaged")(&ptr, 16, 1),
            CUDA_ERROR_NOT_SUPPORTED);
  CUgraph graph = nullptr;
  EXPECT_EQ(entry<decltype(cuGraphCreate)>(driver, "cuGraphCreate")(&graph, 0),
            CUDA_ERROR_NOT_SUPPORTED);
  void* host = nullptr;
  EXPECT_EQ(entry<decltype(cudaMalloc)>(runtime, "cudaMalloc")(&host, 16), cudaErrorNotSupported);
  int major = 0, minor = 0;
  // Each library answers from its own status enumeration, so the refusal differs: here it is an
  // internal error, and for curand below an architecture mismatch.
  EXPECT_EQ(entry<decltype(nvrtcVersion)>(nvrtc, "nvrtcVersion")(&major, &minor),
            NVRTC_ERROR_INTERNAL_ERROR);
  // The handle is null, yet the expected answer is still "not supported" and not a complaint about
  // the handle.
  EXPECT_EQ(entry<decltype(cublasSetMathMode)>(cublas, "cublasSetMathMode")(nullptr,
                                                                            CUBLAS_DEFAULT_MATH),
            CUBLAS_STATUS_NOT_SUPPORTED);
  cublasLtHandle_t lt = nullptr;
  EXPECT_EQ(entry<decltype(cublasLtCreate)>(cublaslt, "cublasLtCreate")(&lt),
            CUBLAS_STATUS_NOT_SUPPORTED);
  curandGenerator_t generator = nullptr;
  EXPECT_EQ(entry<decltype(curandCreateGenerator)>(curand, "curandCreateGenerator")(
                &generator, CURAND_RNG_PSEUDO_DEFAULT),
            CURAND_STATUS_ARCH_MISMATCH);

  // Text entries name the status.
  EXPECT_STREQ(entry<decltype(cudaGetErrorName)>(runtime, "cudaGetErrorName")(cudaErrorNoDevice),
               "cudaErrorNoDevice");
  EXPECT_STREQ(entry<decltype(cublasGetStatusName)>(
                   cublas, "cublasGetStatusName")(CUBLAS_STATUS_NOT_SUPPORTED),
               "CUBLAS_STATUS_NOT_SUPPORTED");
  EXPECT_STREQ(
      entry<decltype(nvrtcGetErrorString)>(nvrtc, "nvrtcGetErrorString")(NVRTC_ERROR_COMPILATION),
      "NVRTC_ERROR_COMPILATION");
  // An unknown code gives a fixed text here, unlike the driver's entries above, which return an
  // error and clear the pointer.
  EXPECT_STREQ(entry<decltype(cudaGetErrorName)>(
                   runtime, "cudaGetErrorName")(static_cast<cudaError_t>(4242)),
               "unrecognized error code");
}

}  // namespace
