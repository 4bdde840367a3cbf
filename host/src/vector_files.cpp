/*
 * Reads and writes files made of records, each a 32-bit dimension followed by that many 32-bit
 * values, floats or integers. The readers take the file's size when they open it, then loop: read
 * a dimension, check that the rest of the record fits in what is left, make room for it, and read
 * it. The writers build whole records in memory and hand them to an AtomicFile, which has to be
 * committed at the end. Bad files and values that do not fit the format are reported as FileError,
 * with the path in the message.
 */
#include "zev/host/vector_files.hpp"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "zev/host/safe_file.hpp"

namespace zev::host {
namespace {

// The formats are little-endian; every platform zev is built for is too, so values are copied
// as they are in memory.
static_assert(std::endian::native == std::endian::little, "vector files are little-endian");

std::string os_error() { return std::strerror(errno); }

// Closes the stream on every way out of a reader, exceptions included. unique_ptr does not call it
// for a null pointer, so a failed fopen needs no special case.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_reading(const std::string& path, std::uint64_t& size) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw FileError("cannot open " + path + ": " + os_error());
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0) throw FileError("cannot inspect " + path + ": " + os_error());
  // The size bounds what check_left accepts, and st_size is a dependable length for regular files,
  // not for pipes or devices.
  if (!S_ISREG(st.st_mode)) throw FileError(path + ": not a regular file");
  size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

// Refuses a vector of `bytes` that the rest of the file cannot hold, before anything is allocated
// for it.
void check_left(std::FILE* f, std::uint64_t size, std::uint64_t bytes, const std::string& path,
                std::uint64_t vector) {
  const long at = std::ftell(f);
  // The position is compared with the size first because the subtraction is unsigned and would
  // wrap. In a file of 20 bytes, after the first dimension at is 4 and 16 bytes are left: 4 floats
  // pass, 5 floats (20 bytes) are refused.
  if (at < 0 || static_cast<std::uint64_t>(at) > size || bytes > size - static_cast<std::uint64_t>(at)) {
    throw FileError(path + ": the file ends inside vector " + std::to_string(vector));
  }
}

// Reads the next vector's dimension; false at the end of the file.
bool read_dims(std::FILE* f, const std::string& path, std::uint64_t vector, std::int32_t& dims) {
  const std::size_t got = std::fread(&dims, 1, sizeof dims, f);
  // The one normal end is here, with no byte read between two records. One to three bytes, or a
  // read error, fall through to the exception below.
  if (got == 0 && std::feof(f)) return false;
  if (got != sizeof dims) {
    throw FileError(path + ": the file ends inside the dimension of vector " +
                    std::to_string(vector));
  }
  // Past this check the dimension is positive, so the callers may cast it to unsigned types, and a
  // record has at least one entry.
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

// The dimension is stored as a signed 32-bit integer, which sets the upper limit. Refusing zero
// also protects the division and remainder in write. Both checks come before the output file is
// created.
FvecsWriter::FvecsWriter(std::string path, std::uint32_t dims)
    : path_(std::move(path)), dims_(dims) {
  if (dims_ == 0 || dims_ > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw FileError(path_ + ": vectors of " + std::to_string(dims_) + " floats cannot be written");
  }
  file_ = std::make_unique<AtomicFile>(path_);
}

FvecsWriter::~FvecsWriter() = default;

void FvecsWriter::write(std::span<const float> floats) {
  if (floats.size() % dims_ != 0) {
    throw std::logic_error("FvecsWriter::write: not a whole number of vectors");
  }
  const std::size_t count = floats.size() / dims_;
  // With 3 dimensions a record is 4 + 12 = 16 bytes, so two vectors fill a buffer of 32 bytes and
  // the second starts at byte 16.
  const std::size_t record = sizeof(std::int32_t) + dims_ * sizeof(float);
  buffer_.resize(count * record);
  const std::int32_t dims = static_cast<std::int32_t>(dims_);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char* out = buffer_.data() + i * record;
    std::memcpy(out, &dims, sizeof dims);
    std::memcpy(out + sizeof dims, floats.data() + i * dims_, dims_ * sizeof(float));
  }
  file_->write(buffer_.data(), buffer_.size());
  vectors_ += count;
}

void FvecsWriter::finish() {
  // The file is committed before it is released. file_ is empty afterwards, so neither write nor
  // finish may be called again.
  file_->commit();
  file_.reset();
}

VectorSet read_fvecs(const std::string& path) {
  std::uint64_t size = 0;
  File f = open_for_reading(path, size);
  VectorSet set;
  std::int32_t dims = 0;
  for (std::uint64_t vector = 0; read_dims(f.get(), path, vector, dims); ++vector) {
    // The first vector fixes the dimension that the later ones must have. An empty file never gets
    // here and gives a set without vectors.
    if (vector == 0) set.dims = static_cast<std::uint32_t>(dims);
    if (static_cast<std::uint32_t>(dims) != set.dims) {
      throw FileError(path + ": vector " + std::to_string(vector) + " has dimension " +
                      std::to_string(dims) + ", vector 0 has " + std::to_string(set.dims));
    }
    check_left(f.get(), size, std::uint64_t{set.dims} * sizeof(float), path, vector);
    set.floats.resize(set.floats.size() + set.dims);
    // The pointer is taken after the resize, which may have moved the storage, and points at the
    // set.dims floats just added.
    read_exact(f.get(), set.floats.data() + set.floats.size() - set.dims, set.dims * sizeof(float),
               path, vector);
    ++set.count;
  }
  return set;
}

// Keeps the first entry of each record. The rest is read too, because that is what moves the
// stream to the next dimension. Unlike in read_fvecs, the dimension may change from record to
// record.
std::vector<std::uint64_t> read_ivecs_top1(const std::string& path) {
  std::uint64_t size = 0;
  File f = open_for_reading(path, size);
  std::vector<std::uint64_t> top1;
  std::vector<std::int32_t> entries;
  std::int32_t dims = 0;
  for (std::uint64_t vector = 0; read_dims(f.get(), path, vector, dims); ++vector) {
    check_left(f.get(), size, static_cast<std::uint64_t>(dims) * sizeof(std::int32_t), path,
               vector);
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

void write_ivecs_top1(const std::string& path, std::span<const std::uint64_t> top1) {
  std::vector<std::int32_t> entries;
  entries.reserve(2 * top1.size());
  // Each answer becomes a record of dimension 1: answers 7 and 9 are written as 1 7 1 9, 16 bytes.
  // They are all checked before the AtomicFile is made, so one that does not fit leaves no file
  // begun.
  for (std::size_t i = 0; i < top1.size(); ++i) {
    if (top1[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw FileError(path + ": the answer to query " + std::to_string(i) + ", " +
                      std::to_string(top1[i]) + ", does not fit a 32-bit entry");
    }
    entries.push_back(1);
    entries.push_back(static_cast<std::int32_t>(top1[i]));
  }
  AtomicFile file(path);
  file.write(entries.data(), entries.size() * sizeof(std::int32_t));
  file.commit();
}

}  // namespace zev::host
