// Finding and opening the vendor libraries: candidate names, the not-found and missing-entry
// failures, the search again after a failed fill, and the tables against the emulator.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child.hpp"
#include "cublas/sys.hpp"
#include "cublaslt/sys.hpp"
#include "curand/sys.hpp"
#include "driver/sys.hpp"
#include "elf_machine.hpp"
#include "lib.hpp"
#include "nvrtc/sys.hpp"
#include "runtime/sys.hpp"
#include "zev/panic.hpp"

namespace {

namespace fs = std::filesystem;
using vorlin::testing::run_child;
using vorlin::testing::tagged;
using vorlin::testing::TempDir;

const std::vector<std::string> kCudaCandidates = {
    "libcuda.so",           "libcuda64.so",         "libcuda64_12.so",      "libcuda64_126.so",
    "libcuda64_126_0.so",   "libcuda64_120_6.so",   "libcuda64_10.so",      "libcuda64_120_0.so",
    "libcuda64_9.so",       "libcuda.so.12",        "libcuda.so.11",        "libcuda.so.10",
    "libcuda.so.1",         "libnvcuda.so",         "libnvcuda64.so",       "libnvcuda64_12.so",
    "libnvcuda64_126.so",   "libnvcuda64_126_0.so", "libnvcuda64_120_6.so", "libnvcuda64_10.so",
    "libnvcuda64_120_0.so", "libnvcuda64_9.so",     "libnvcuda.so.12",      "libnvcuda.so.11",
    "libnvcuda.so.10",      "libnvcuda.so.1"};

std::string not_found_message(const std::string& name, const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  return "Unable to dynamically load the \"" + name +
         "\" shared library - searched for library names: [" + list +
         "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the "
         "shared library is present on the system under a different name than one of those "
         "listed above, please open a GitHub issue.";
}

std::string fixture(const std::string& name) {
  return std::string(VORLIN_FIXTURE_DIR) + "/" + name;
}

std::string cuda_home() {
  const char* home = std::getenv("CUDA_HOME");
  return home != nullptr && *home != '\0' ? home : "/usr/local/cuda";
}

TEST(Candidates, DriverSearchesTwentySixNamesInOrder) {
  EXPECT_EQ(vorlin::get_lib_name_candidates(vorlin::driver::sys::kBaseNames), kCudaCandidates);
  const std::vector<std::string> first(kCudaCandidates.begin(), kCudaCandidates.begin() + 13);
  EXPECT_EQ(vorlin::get_lib_name_candidates("cuda"), first);
}

TEST(Candidates, BaseNameKeepsItsCase) {
  const auto names = vorlin::get_lib_name_candidates("cublasLt");
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(names.front(), "libcublasLt.so");
  EXPECT_EQ(names[1], "libcublasLt64.so");
  EXPECT_EQ(names[9], "libcublasLt.so.12");
  EXPECT_EQ(names.back(), "libcublasLt.so.1");
  // Every other library searches its one base name.
  EXPECT_EQ(vorlin::get_lib_name_candidates(vorlin::cublaslt::sys::kBaseNames), names);
}

TEST(Candidates, NotFoundMessageNamesEveryCandidate) {
  try {
    vorlin::panic_no_lib_found("cuda", kCudaCandidates);
    FAIL() << "panic_no_lib_found returned";
  } catch (const zev::Panic& panic) {
    EXPECT_EQ(panic.what(), not_found_message("cuda", kCudaCandidates));
  }
  // Names are written with backslash escapes.
  try {
    vorlin::panic_no_lib_found("x", {"a\"b\\c"});
  } catch (const zev::Panic& panic) {
    EXPECT_NE(std::string(panic.what()).find("[\"a\\\"b\\\\c\"]"), std::string::npos)
        << panic.what();
  }
}

TEST(Quote, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(vorlin::quote("plain"), "\"plain\"");
  EXPECT_EQ(vorlin::quote("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(vorlin::quote("a\nb\tc\x01"), "\"a\\nb\\tc\\x01\"");
}

// No driver anywhere on the search path: every call searches all 26 names again and fails with
// the same message; our own status needs no driver.
TEST(Search, NoDriverLibraryPanicsWithAllCandidates) {
  TempDir empty;
  const auto child = run_child({"fuel-text", "load:driver", "load:driver"}, empty.path());
  ASSERT_EQ(child.exit_status, 0) << child.output;
  const auto loaded = tagged(child, "LOADED");
  if (!loaded.empty()) GTEST_SKIP() << "a driver library is installed system-wide: " << loaded[0];
  EXPECT_EQ(tagged(child, "TEXT"),
            std::vector<std::string>{"DriverError(ZEV_ERROR_OUT_OF_FUEL, \"ran out of fuel\")"});
  EXPECT_EQ(tagged(child, "NAME"), std::vector<std::string>{"ZEV_ERROR_OUT_OF_FUEL"});
  EXPECT_EQ(tagged(child, "DESC"), std::vector<std::string>{"ran out of fuel"});
  const std::string expected = not_found_message("cuda", kCudaCandidates);
  EXPECT_EQ(tagged(child, "PANIC"), (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(child.lines.size(), 5u) << "failed candidates must report nothing:\n" << child.output;
}

// The driver installed only as libcuda.so.1 is opened as the 13th candidate, silently.
TEST(Search, DriverOnlyUnderItsThirteenthName) {
  TempDir dir;
  fs::copy_file(fixture("full/libcuda.so"), dir.path() + "/libcuda.so.1");
  const auto child = run_child({"load:driver"}, dir.path());
  ASSERT_EQ(child.exit_status, 0) << child.output;
  EXPECT_EQ(child.lines, std::vector<std::string>{"LOADED " + dir.path() + "/libcuda.so.1 " + std::to_string(vorlin::driver::sys::kEntryCount)});
}

// The first library that opens lacks one entry: the fill fails and is not replaced by the complete
// library further down the list; the next call searches again from the first candidate, and
// succeeds once the broken one is gone.
TEST(Search, MissingEntryFailsAndNextCallSearchesAgain) {
  TempDir dir;
  const std::string broken = dir.path() + "/libcuda.so";
  fs::copy_file(fixture("missing-entry/libcuda.so"), broken);
  fs::copy_file(fixture("full/libcuda.so"), dir.path() + "/libcuda.so.1");
  const auto child =
      run_child({"load:driver", "load:driver", "remove:" + broken, "load:driver"}, dir.path());
  ASSERT_EQ(child.exit_status, 0) << child.output;
  const std::string expected =
      "Expected symbol in library: " + broken + ": undefined symbol: cuLaunchKernel";
  EXPECT_EQ(tagged(child, "PANIC"), (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(tagged(child, "LOADED"), std::vector<std::string>{dir.path() + "/libcuda.so.1 " + std::to_string(vorlin::driver::sys::kEntryCount)});
}

// With the emulator on the search path every table fills completely from its shell.
TEST(Search, EveryTableFillsFromTheEmulator) {
  auto expect_full = [](const auto& lib, std::size_t count, const char* file) {
    std::vector<void*> slots(count + 1);
    std::memcpy(slots.data(), &lib, sizeof lib);
    for (std::size_t i = 0; i < count; ++i) EXPECT_NE(slots[i], nullptr) << file << " entry " << i;
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(lib.handle, RTLD_DI_LINKMAP, &map), 0);
    EXPECT_EQ(fs::path(map->l_name).parent_path(), fs::path(ZEV_EMULATOR_LIB_DIR)) << map->l_name;
    EXPECT_EQ(fs::canonical(map->l_name).filename(), file);
  };
  using namespace vorlin;
  expect_full(driver::sys::culib(), driver::sys::kEntryCount, "libcuda.so.1");
  expect_full(runtime::sys::culib(), runtime::sys::kEntryCount, "libcudart.so.12");
  expect_full(nvrtc::sys::culib(), nvrtc::sys::kEntryCount, "libnvrtc.so.12");
  expect_full(cublas::sys::culib(), cublas::sys::kEntryCount, "libcublas.so.12");
  expect_full(cublaslt::sys::culib(), cublaslt::sys::kEntryCount, "libcublasLt.so.12");
  expect_full(curand::sys::culib(), curand::sys::kEntryCount, "libcurand.so.10");
  // The table is filled once: the same object on every call.
  EXPECT_EQ(&driver::sys::culib(), &driver::sys::culib());
  // A wrapper reaches the entry: the emulator starts up.
  EXPECT_EQ(driver::sys::cuInit(0), CUDA_SUCCESS);
}

// The real vendor libraries of this machine kind (CUDA 13 toolkit, no GPU).
TEST(VendorLibraries, StubDriverResolvesEveryEntry) {
  const std::string dir = cuda_home() + "/lib64/stubs";
  if (!fs::exists(dir + "/libcuda.so")) GTEST_SKIP() << "no stub driver at " << dir;
  if (!vorlin::testing::loadable_here(dir + "/libcuda.so"))
    GTEST_SKIP() << "the toolkit's libraries at " << dir << " are for another architecture";
  const auto child = run_child({"load:driver", "cuInit"}, dir);
  ASSERT_EQ(child.exit_status, 0) << child.output;
  EXPECT_EQ(tagged(child, "LOADED"), std::vector<std::string>{dir + "/libcuda.so " + std::to_string(vorlin::driver::sys::kEntryCount)});
  // Without a GPU and a kernel driver the stub only reports what it is; its cuGetErrorString
  // fails the same way, so the text falls back.
  EXPECT_EQ(
      tagged(child, "STATUS"),
      std::vector<std::string>{"34 DriverError(CUDA_ERROR_STUB_LIBRARY, \"<Failure when calling "
                               "cuGetErrorString()>\")"});
}

TEST(VendorLibraries, CublasResolvesEveryEntry) {
  const std::string dir = cuda_home() + "/lib64";
  if (!fs::exists(dir + "/libcublas.so")) GTEST_SKIP() << "no cuBLAS at " << dir;
  if (!vorlin::testing::loadable_here(dir + "/libcublas.so"))
    GTEST_SKIP() << "the toolkit's libraries at " << dir << " are for another architecture";
  const auto child = run_child({"load:cublas"}, dir);
  ASSERT_EQ(child.exit_status, 0) << child.output;
  EXPECT_EQ(tagged(child, "LOADED"), std::vector<std::string>{dir + "/libcublas.so " + std::to_string(vorlin::cublas::sys::kEntryCount)});
}

// The CUDA 13 runtime lacks entries of the 12.6 table, so it cannot be used.
TEST(VendorLibraries, NewerRuntimeLacksAnEntry) {
  const std::string dir = cuda_home() + "/lib64";
  if (!fs::exists(dir + "/libcudart.so")) GTEST_SKIP() << "no runtime at " << dir;
  if (!vorlin::testing::loadable_here(dir + "/libcudart.so"))
    GTEST_SKIP() << "the toolkit's libraries at " << dir << " are for another architecture";
  const auto child = run_child({"load:runtime"}, dir);
  ASSERT_EQ(child.exit_status, 0) << child.output;
  const auto panic = tagged(child, "PANIC");
  ASSERT_EQ(panic.size(), 1u) << child.output;
  const std::string prefix =
      "Expected symbol in library: " + dir + "/libcudart.so: undefined symbol: ";
  ASSERT_EQ(panic[0].rfind(prefix, 0), 0u) << panic[0];
  const std::string symbol = panic[0].substr(prefix.size());
  const auto& names = vorlin::runtime::sys::kEntryNames;
  EXPECT_NE(std::find_if(names.begin(), names.end(), [&](const char* n) { return symbol == n; }),
            names.end())
      << symbol;
  std::cout << "CUDA 13 runtime: first missing 12.6 entry: " << symbol << "\n";
}

}  // namespace
