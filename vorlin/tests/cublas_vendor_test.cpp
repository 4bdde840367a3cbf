// CudaBlas against the vendor's own cuBLAS of this machine kind (CUDA toolkit, no GPU), on the
// emulated driver: making a handle fails with the vendor's real status, returned as a
// CublasError, and the failing call was charged and folded. Runs in a child whose loader search
// path puts the toolkit's libraries first.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cublas_test.hpp"
#include "elf_machine.hpp"

namespace vorlin::testing {
namespace {

std::string cuda_home() {
  const char* home = std::getenv("CUDA_HOME");
  return home != nullptr && *home != '\0' ? home : "/usr/local/cuda";
}

const bool registered = register_scenario("vendor-cublas-create", [] {
  auto ctx = take(safe::CudaContext::create(0));
  const Charges charges;
  const auto made = CudaBlas::create(ctx->default_stream());
  const std::uint64_t fuel = charges.fuel(), signature = charges.signature();
  link_map* map = nullptr;
  dlinfo(cublas::sys::culib().handle, RTLD_DI_LINKMAP, &map);
  std::printf("LIBRARY %s\n", map != nullptr ? map->l_name : "?");
  std::printf("STATUS %d %s\n", static_cast<int>(blas_status(made)),
              made.ok() ? "-" : made.error().to_string().c_str());
  std::printf("CHARGED %llu %llu\n", static_cast<unsigned long long>(fuel),
              static_cast<unsigned long long>(signature));
  return 0;
});

std::string line_of(const std::string& output, const std::string& tag) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(tag + " ", 0) == 0) return line.substr(tag.size() + 1);
  }
  return "";
}

TEST(VendorCublas, CreateReturnsTheVendorStatusAndWasCharged) {
  const std::string dir = cuda_home() + "/lib64";
  if (!std::filesystem::exists(dir + "/libcublas.so")) GTEST_SKIP() << "no cuBLAS at " << dir;
  if (!vorlin::testing::loadable_here(dir + "/libcublas.so"))
    GTEST_SKIP() << "the toolkit's libraries at " << dir << " are for another architecture";
  // The toolkit has no driver library: the device layer's driver is still the emulator's.
  const auto child = run_scenario(
      "vendor-cublas-create",
      {"VORLIN_CUBLAS_TEST_LIBRARY_PATH=" + dir + ":" + std::string(ZEV_EMULATOR_LIB_DIR)});
  ASSERT_EQ(child.exit_status, 0) << child.output;
  EXPECT_EQ(line_of(child.output, "LIBRARY"), dir + "/libcublas.so") << child.output;

  std::istringstream status(line_of(child.output, "STATUS"));
  int code = -1;
  std::string text;
  status >> code >> text;
  ASSERT_NE(code, CUBLAS_STATUS_SUCCESS) << child.output;
  const char* name = status::name_of(status::kCublasStatuses, code);
  ASSERT_NE(name, nullptr) << "a status the vendor headers do not name: " << code;
  EXPECT_EQ(text, "CublasError(" + std::string(name) + ")");
  std::cout << "vendor cuBLAS without a GPU: " << text << "\n";

  // Only cublasCreate_v2 was called, and it failed.
  std::istringstream charged(line_of(child.output, "CHARGED"));
  std::uint64_t fuel = 0, signature = 0;
  charged >> fuel >> signature;
  EXPECT_EQ(fuel, 5u) << child.output;
  EXPECT_EQ(signature, signature_of("cublasCreate_v2")) << child.output;
}

}  // namespace
}  // namespace vorlin::testing
