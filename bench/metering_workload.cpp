// A CPU-heavy workload built three ways for the metering benchmark: metered, plain, and with
// clang's own counting instrumentation. It mixes what metering costs most on: many small blocks
// (sorting), many calls and returns (recursion), and long loops (hashing).
#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

__attribute__((noinline)) std::uint64_t tree_sum(std::uint32_t depth, std::uint64_t x) {
  if (depth == 0) return x * 0x9e3779b97f4a7c15ULL >> 7;
  return tree_sum(depth - 1, x * 2 + 1) ^ tree_sum(depth - 1, x * 2 + 2);
}

std::uint64_t hash_bytes(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint64_t workload(std::uint32_t scale) {
  std::vector<std::uint32_t> values(scale * 256);
  std::uint64_t state = 88172645463325252ULL;
  for (auto& v : values) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    v = static_cast<std::uint32_t>(state);
  }
  std::sort(values.begin(), values.end());
  std::vector<std::uint8_t> bytes(scale * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(values[i % values.size()]);
  return values[values.size() / 2] ^ hash_bytes(bytes) ^ tree_sum(12, scale);
}
