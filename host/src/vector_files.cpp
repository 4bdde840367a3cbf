#include "zev/host/vector_files.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace zev::host {
namespace {

// The formats are little-endian; every platform zev is built for is too, so values are copied
// as they are in memory.
static_assert(std::endian::native == std::endian::little, "vector files are little-endian");

std::string os_error() { return std::strerror(errno); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_reading(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw FileError("cannot open " + path + ": " + os_error());
  return f;
}

// Reads the next vector's dimension; false at the end of the file.
bool read_dims(std::FILE* f, const std::string& path, std::uint64_t vector, std::int32_t& dims) {
  const std::size_t got = std::fread(&dims, 1, sizeof dims, f);
  if (got == 0 && std::feof(f)) return false;
  if (got != sizeof dims) {
    throw FileError(path + ": the file ends inside the dimension of vector " +
                    std::to_string(vector));
  }
  if (dims < 1) {
    throw FileError(path + ": vector " + std::to_string(vector) + " has dimension " +
                    std::to_string(dims) + " (at least 1 expected)");
  }
  return true;
}

void read_exact(std::FILE* f, void* out, std::size_t bytes, const std::string& path,
                std::uint64_t vector) {
  if (std::fread(out, 1, bytes, f) != bytes) {
    throw FileError(path + ": the file ends inside vector " + std::to_string(vector));
  }
}

}  // namespace

FvecsWriter::FvecsWriter(std::string path, std::uint32_t dims)
    : path_(std::move(path)), partial_path_(path_ + ".partial"), dims_(dims) {
  if (dims_ == 0 || dims_ > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw FileError(path_ + ": vectors of " + std::to_string(dims_) + " floats cannot be written");
  }
  file_ = std::fopen(partial_path_.c_str(), "wb");
  if (file_ == nullptr) throw FileError("cannot create " + partial_path_ + ": " + os_error());
}

FvecsWriter::~FvecsWriter() {
  if (file_ != nullptr) {
    std::fclose(file_);
    std::remove(partial_path_.c_str());
  }
}

void FvecsWriter::write(std::span<const float> floats) {
  if (floats.size() % dims_ != 0) {
    throw std::logic_error("FvecsWriter::write: not a whole number of vectors");
  }
  const std::size_t count = floats.size() / dims_;
  const std::size_t record = sizeof(std::int32_t) + dims_ * sizeof(float);
  buffer_.resize(count * record);
  const std::int32_t dims = static_cast<std::int32_t>(dims_);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char* out = buffer_.data() + i * record;
    std::memcpy(out, &dims, sizeof dims);
    std::memcpy(out + sizeof dims, floats.data() + i * dims_, dims_ * sizeof(float));
  }
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
    throw FileError("cannot write " + partial_path_ + ": " + os_error());
  }
  vectors_ += count;
}

void FvecsWriter::finish() {
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fflush(f) != 0 || std::fclose(f) != 0) {
    const std::string why = os_error();
    std::remove(partial_path_.c_str());
    throw FileError("cannot write " + partial_path_ + ": " + why);
  }
  if (std::rename(partial_path_.c_str(), path_.c_str()) != 0) {
    const std::string why = os_error();
    std::remove(partial_path_.c_str());
    throw FileError("cannot rename " + partial_path_ + " to " + path_ + ": " + why);
  }
}

VectorSet read_fvecs(const std::string& path) {
  File f = open_for_reading(path);
  VectorSet set;
  std::int32_t dims = 0;
  for (std::uint64_t vector = 0; read_dims(f.get(), path, vector, dims); ++vector) {
    if (vector == 0) set.dims = static_cast<std::uint32_t>(dims);
    if (static_cast<std::uint32_t>(dims) != set.dims) {
      throw FileError(path + ": vector " + std::to_string(vector) + " has dimension " +
                      std::to_string(dims) + ", vector 0 has " + std::to_string(set.dims));
    }
    set.floats.resize(set.floats.size() + set.dims);
    read_exact(f.get(), set.floats.data() + set.floats.size() - set.dims, set.dims * sizeof(float),
               path, vector);
    ++set.count;
  }
  return set;
}

std::vector<std::uint64_t> read_ivecs_top1(const std::string& path) {
  File f = open_for_reading(path);
  std::vector<std::uint64_t> top1;
  std::vector<std::int32_t> entries;
  std::int32_t dims = 0;
  for (std::uint64_t vector = 0; read_dims(f.get(), path, vector, dims); ++vector) {
    entries.resize(static_cast<std::size_t>(dims));
    read_exact(f.get(), entries.data(), entries.size() * sizeof(std::int32_t), path, vector);
    if (entries[0] < 0) {
      throw FileError(path + ": vector " + std::to_string(vector) + " starts with " +
                      std::to_string(entries[0]) + ", not an index (negative)");
    }
    top1.push_back(static_cast<std::uint64_t>(entries[0]));
  }
  return top1;
}

}  // namespace zev::host
