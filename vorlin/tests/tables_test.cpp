// The generated tables: entry counts, byte order of the names, layout of Lib.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "cublas/sys.hpp"
#include "cublaslt/sys.hpp"
#include "curand/sys.hpp"
#include "driver/sys.hpp"
#include "nvrtc/sys.hpp"
#include "runtime/sys.hpp"

namespace {

template <class Names>
void expect_byte_order(const Names& names) {
  // Neighbours must be strictly ascending, so a duplicated name fails as well as a misplaced one;
  // a table of zero or one name passes without a comparison.
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_LT(std::strcmp(names[i - 1], names[i]), 0) << names[i - 1] << " / " << names[i];
  }
}

TEST(Tables, EntryCountsAndOrder) {
  using namespace vorlin;
  // The counts are pinned as literals, so an entry added to or lost from a table fails here even
  // if the order still holds.
  EXPECT_EQ(driver::sys::kEntryCount, 437u);
  EXPECT_EQ(runtime::sys::kEntryCount, 303u);
  EXPECT_EQ(nvrtc::sys::kEntryCount, 21u);
  EXPECT_EQ(cublas::sys::kEntryCount, 505u);
  EXPECT_EQ(cublaslt::sys::kEntryCount, 44u);
  EXPECT_EQ(curand::sys::kEntryCount, 27u);

  expect_byte_order(driver::sys::kEntryNames);
  expect_byte_order(runtime::sys::kEntryNames);
  expect_byte_order(nvrtc::sys::kEntryNames);
  expect_byte_order(cublas::sys::kEntryNames);
  expect_byte_order(cublaslt::sys::kEntryNames);
  expect_byte_order(curand::sys::kEntryNames);

  // One pointer per entry in name order, then the handle.
  EXPECT_EQ(offsetof(driver::sys::Lib, handle), 437 * sizeof(void*));
  EXPECT_EQ(offsetof(driver::sys::Lib, cuArray3DCreate_v2), 0u);
  // 505 pointers come first, which puts the handle at byte 4040 where a pointer takes 8 bytes.
  EXPECT_EQ(offsetof(cublas::sys::Lib, handle), 505 * sizeof(void*));
}

}  // namespace
