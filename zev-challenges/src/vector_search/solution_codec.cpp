#include "vector_search/solution_codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <utility>

#include "vector_search/base64.hpp"

namespace zev::challenges::vector_search {
namespace {

// zlib's working memory comes from the C++ heap like every other allocation of the library, so
// that inside a module it is the host's heap and is counted. zlib frees without a size, so each
// block carries its size in a header that keeps the payload aligned for any type.
constexpr std::size_t kHeader = alignof(std::max_align_t);

voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  const std::size_t n = std::size_t{items} * std::size_t{size};
  void* block = ::operator new(n + kHeader, std::nothrow);
  if (block == nullptr) return Z_NULL;
  *static_cast<std::size_t*>(block) = n + kHeader;
  return static_cast<char*>(block) + kHeader;
}

void zlib_free(voidpf, voidpf address) {
  if (address == Z_NULL) return;
  char* block = static_cast<char*>(address) - kHeader;
  ::operator delete(block, *reinterpret_cast<std::size_t*>(block));
}

z_stream make_stream() {
  z_stream zs{};
  zs.zalloc = zlib_alloc;
  zs.zfree = zlib_free;
  zs.opaque = Z_NULL;
  return zs;
}

constexpr std::size_t kMaxFormChars = (2 * kMaxSerializedBytes + 2) / 3 * 4;

Error reader_error(const std::string& what) {
  return Error("invalid value: " + what + ", expected " + std::string(kSolutionExpectation));
}

void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Inflates exactly one zlib stream that must fill the whole input, producing at most
// kMaxSerializedBytes bytes.
Result<std::vector<std::uint8_t>> inflate_capped(std::span<const std::uint8_t> in) {
  z_stream zs = make_stream();
  if (inflateInit(&zs) != Z_OK) return reader_error("cannot start decompression");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::vector<std::uint8_t> out(
      std::min<std::size_t>(kMaxSerializedBytes + 1, std::max<std::size_t>(64, 4 * in.size())));
  // The caller has bounded the input far below what one call's uInt count can hold.
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::min(kMaxSerializedBytes + 1, 2 * out.size()));
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(out.size() - used);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    used = out.size() - zs.avail_out;
    if (used > kMaxSerializedBytes) {
      return reader_error("the compressed stream inflates beyond " +
                          std::to_string(kMaxSerializedBytes) +
                          " bytes, more than the largest solution needs");
    }
    if (ret == Z_STREAM_END) break;
    if (ret == Z_OK) continue;
    // There was room for output, so no progress means that the input ran out mid-stream.
    if (ret == Z_BUF_ERROR) return reader_error("the compressed stream is truncated");
    if (ret == Z_MEM_ERROR) return reader_error("out of memory while decompressing");
    if (ret == Z_NEED_DICT) return reader_error("the compressed stream needs a preset dictionary");
    return reader_error(std::string("corrupt compressed stream (") +
                        (zs.msg != nullptr ? zs.msg : "unknown zlib error") + ")");
  }
  if (zs.avail_in != 0) {
    return reader_error("trailing bytes after the compressed stream");
  }
  out.resize(used);
  return out;
}

Result<Solution> deserialize_solution(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) {
    return reader_error("serialization of " + std::to_string(bytes.size()) +
                        " bytes is too short to hold the entry count");
  }
  const std::uint64_t count = get_le64(bytes.data());
  const std::size_t payload = bytes.size() - 8;
  if (payload % 8 != 0 || payload / 8 != count) {
    return reader_error("serialization of " + std::to_string(bytes.size()) +
                        " bytes does not match its entry count " + std::to_string(count));
  }
  Solution solution;
  solution.indexes.resize(payload / 8);
  for (std::size_t i = 0; i < solution.indexes.size(); ++i) {
    solution.indexes[i] = get_le64(bytes.data() + 8 + 8 * i);
  }
  return solution;
}

}  // namespace

std::vector<std::uint8_t> serialize_solution(const Solution& solution) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + 8 * solution.indexes.size());
  put_le64(out, solution.indexes.size());
  for (std::uint64_t index : solution.indexes) put_le64(out, index);
  return out;
}

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes) {
  z_stream zs = make_stream();
  if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // The bound guarantees that one call with Z_FINISH completes the stream.
  [[maybe_unused]] const int ret = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  return out;
}

Result<std::string> write_solution(const Solution& solution) {
  if (solution.indexes.size() > kMaxNumQueries) {
    return Error("cannot write a solution of " + std::to_string(solution.indexes.size()) +
                 " entries: at most " + std::to_string(kMaxNumQueries) + " are allowed");
  }
  return base64_encode(zlib_compress(serialize_solution(solution)));
}

Result<Solution> parse_solution(std::string_view text) {
  // No encoder needs more than twice the serialization's size for its compressed stream; longer
  // text is refused before it is decoded.
  if (text.size() > kMaxFormChars) {
    return reader_error("text of " + std::to_string(text.size()) +
                        " characters is longer than the form of any solution (at most " +
                        std::to_string(kMaxFormChars) + ")");
  }
  Base64Result decoded = base64_decode(text);
  if (decoded.error) return reader_error("not base64: " + *decoded.error);
  Result<std::vector<std::uint8_t>> inflated = inflate_capped(decoded.bytes);
  if (!inflated) return std::move(inflated).take_error();
  return deserialize_solution(inflated.value());
}

Result<Solution> read_solution(const nlohmann::json& value) {
  if (!value.is_string()) {
    return Error("invalid type: " + std::string(value.type_name()) + ", expected " +
                 std::string(kSolutionExpectation));
  }
  return parse_solution(value.get_ref<const std::string&>());
}

}  // namespace zev::challenges::vector_search
