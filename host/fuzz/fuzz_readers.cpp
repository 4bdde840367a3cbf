// Fuzz target of the host tool's own readers of outside input: .fvecs and .ivecs files and index
// lines. The first byte chooses the reader, the rest is the input. A reader either refuses the
// input with its error or returns what the input holds, and never takes more memory than the
// input can account for (scripts/fuzz.sh runs this with a memory limit).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "zev/host/index_input.hpp"
#include "zev/host/vector_files.hpp"

namespace {

// The input as a file, in memory.
class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) {
    fd_ = memfd_create("fuzz_readers", MFD_CLOEXEC);
    if (fd_ < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0] % 3;
  ++data;
  --size;
  try {
    if (choice == 0) {
      const MemoryFile file(data, size);
      const zev::host::VectorSet set = zev::host::read_fvecs(file.path());
      // Accepted: the file is exactly count vectors of dims floats, and nothing else.
      if (set.floats.size() != set.count * set.dims) std::abort();
      if (set.count * (4 + 4ull * set.dims) != size) std::abort();
    } else if (choice == 1) {
      const MemoryFile file(data, size);
      const std::vector<std::uint64_t> top1 = zev::host::read_ivecs_top1(file.path());
      if (top1.size() * 8 > size) std::abort();  // each answer takes at least 8 bytes of the file
    } else {
      std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
      const std::vector<std::uint64_t> indexes = zev::host::read_index_lines(in, "input");
      if (indexes.size() > size) std::abort();  // each index takes at least one byte
    }
  } catch (const zev::host::FileError&) {
  } catch (const zev::host::IndexInputError&) {
  }
  return 0;
}
