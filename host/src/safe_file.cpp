/*
 * Replaces a file in one step, so that a reader of its path finds either the old content or the
 * complete new one. AtomicFile creates a temporary file beside the target, write fills it, and
 * commit flushes it to disk and renames it over the path. Without a commit the destructor removes
 * the temporary file and the target stays as it was.
 */
#include "zev/host/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zev::host {
namespace {

std::string os_error() { return std::strerror(errno); }

// A name for the temporary file that no other writer uses: the process, a counter and the clock.
std::string temporary_name(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path p(path);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string name = "." + p.filename().string() + ".partial-" + std::to_string(getpid()) +
                           "-" + std::to_string(counter++) + "-" +
                           std::to_string(static_cast<unsigned long long>(now) % 1000000007ULL);
  // In the target's own folder, because rename cannot move a file to another file system.
  return (p.parent_path() / name).string();
}

}  // namespace

void check_replaceable(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, not at what it leads to. A path that does not exist yet is fine.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw FileError("cannot inspect " + path + ": " + os_error());
  }
  if (!S_ISREG(st.st_mode)) {
    throw FileError(path + ": exists and is not a regular file (" +
                    (S_ISLNK(st.st_mode)   ? std::string("a symbolic link")
                     : S_ISDIR(st.st_mode) ? std::string("a folder")
                                           : std::string("a device or special file")) +
                    "); refusing to replace it");
  }
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
  check_replaceable(path_);
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temporary_ = temporary_name(path_);
    // O_EXCL refuses a name already in use; the next attempt has a new counter value.
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != EEXIST) {
      throw FileError("cannot create " + temporary_ + ": " + os_error());
    }
  }
  if (fd_ < 0) throw FileError("cannot create a temporary file beside " + path_);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporary_.c_str());
  }
}

void AtomicFile::write(const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    // The system may accept fewer bytes than asked, so the loop continues from where it stopped.
    const ssize_t n = ::write(fd_, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileError("cannot write " + temporary_ + ": " + os_error());
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

void AtomicFile::commit() {
  const int fd = fd_;
  // Cleared first so that the destructor does not close the descriptor again; from here each
  // failure path removes the temporary file itself.
  fd_ = -1;
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    // Taken before unlink, which could change errno.
    const std::string why = os_error();
    ::unlink(temporary_.c_str());
    throw FileError("cannot write " + temporary_ + ": " + why);
  }
  try {
    check_replaceable(path_);  // again: something may have been planted meanwhile
  } catch (...) {
    ::unlink(temporary_.c_str());
    throw;
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const std::string why = os_error();
    ::unlink(temporary_.c_str());
    throw FileError("cannot rename " + temporary_ + " to " + path_ + ": " + why);
  }
}

void write_file_atomically(const std::string& path, const std::string& text) {
  AtomicFile file(path);
  file.write(text.data(), text.size());
  file.commit();
}

}  // namespace zev::host
