// The vector file formats that nearest-neighbour tools read and write:
//   .fvecs  every vector is a little-endian 32-bit dimension d followed by d little-endian floats
//   .ivecs  the same with 32-bit signed integers (a list of answers per query; the first is the
//           nearest)
// The writer streams vectors out as they come, so that a large instance never has to be in host
// memory at once; the readers are for instances and answers that fit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zev::host {

// A file that cannot be read, written or understood; the message names the file and what is wrong.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class AtomicFile;

// Writes an .fvecs file of vectors of `dims` floats. The file is written under a temporary name
// of its own beside `path` and renamed to `path` by finish(), so that a file of that name is always
// complete (see safe_file.hpp); a writer destroyed before finish() removes the temporary file.
class FvecsWriter {
 public:
  FvecsWriter(std::string path, std::uint32_t dims);
  ~FvecsWriter();
  FvecsWriter(const FvecsWriter&) = delete;
  FvecsWriter& operator=(const FvecsWriter&) = delete;

  // Appends whole vectors: floats.size() must be a multiple of dims.
  void write(std::span<const float> floats);
  void finish();
  std::uint64_t vectors_written() const { return vectors_; }

 private:
  std::string path_;
  std::uint32_t dims_;
  std::unique_ptr<AtomicFile> file_;
  std::uint64_t vectors_ = 0;
  std::vector<unsigned char> buffer_;
};

// An .fvecs file read whole: `count` vectors of `dims` floats, one after another in `floats`.
struct VectorSet {
  std::uint32_t dims = 0;
  std::uint64_t count = 0;
  std::vector<float> floats;
};

// Reads an .fvecs file. Every vector must have the same dimension, at least 1; a file that ends
// inside a vector is refused, naming the vector, before any memory is taken for that vector (a
// dimension is checked against what is left of the file).
VectorSet read_fvecs(const std::string& path);

// Reads the first entry of every vector of an .ivecs file: the top-1 answer of each query. Each
// vector must have at least one entry and no entry may be negative.
std::vector<std::uint64_t> read_ivecs_top1(const std::string& path);

// Writes `top1` as an .ivecs file of one-entry vectors (1, then the index of query i's answer),
// the layout of the ground truth files of nearest-neighbour data sets; written as FvecsWriter
// writes. An index above 2^31 - 1 cannot be written and is refused.
void write_ivecs_top1(const std::string& path, std::span<const std::uint64_t> top1);

}  // namespace zev::host
