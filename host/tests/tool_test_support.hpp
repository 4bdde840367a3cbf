// What the tests that run the host tool (and the example module through it) share: running a
// command line, and a scratch folder of each test's own.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace zev::test {

struct ToolRun {
  int status;  // the exit status, -1 when the command did not exit
  std::string out;
};

// Runs a shell command line; standard error joins standard output when `with_stderr`.
inline ToolRun shell(const std::string& command, bool with_stderr = false) {
  const std::string cmd = command + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A scratch folder of each test's own (its name and the process id in it, so that concurrent
// runs of a suite do not share it), removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  explicit ScratchDir(std::string prefix = "zev-host-") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    dir = std::filesystem::path(::testing::TempDir()) /
          (prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  std::filesystem::path dir;

 private:
  std::string prefix_;
};

// A process started in the background, standard output into a file.
inline pid_t spawn(const std::string& command, const std::string& out) {
  const std::string line = "exec " + command + " >" + out + " 2>/dev/null";
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  return pid;
}

// The process id a hanging module wrote into `file`, once it is there.
inline pid_t wait_for_pid_file(const std::string& file) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t pid = -1;
  std::ifstream(file) >> pid;
  return pid;
}

// Whether process `pid` is gone (or a zombie nobody has reaped yet), waiting for it a while.
inline bool ends(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace zev::test
