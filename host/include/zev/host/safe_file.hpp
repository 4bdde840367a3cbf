// Files that the host tool writes, written safely: under a temporary name of their own in the
// target's folder (created with O_CREAT | O_EXCL | O_NOFOLLOW, so that no planted file or link is
// ever opened), and renamed over the target only when complete, so that the target is the old
// file or the new one. A target that exists and is not a regular file (a link, a device, a
// folder) is refused rather than replaced.
#pragma once

#include <cstddef>
#include <string>

#include "zev/host/vector_files.hpp"

namespace zev::host {

// Throws FileError when `path` exists and is not a regular file (links are not followed).
void check_replaceable(const std::string& path);

class AtomicFile {
 public:
  // Creates the temporary file beside `path`; throws FileError.
  explicit AtomicFile(std::string path);
  // Removes the temporary file unless commit() has renamed it.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(const void* data, std::size_t bytes);
  // Flushes and closes the temporary file and renames it to the target.
  void commit();
  const std::string& path() const { return path_; }
  const std::string& temporary_path() const { return temporary_; }

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

// The whole of `text` as the file `path`.
void write_file_atomically(const std::string& path, const std::string& text);

}  // namespace zev::host
