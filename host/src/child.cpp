/*
 * Runs a function in a forked child and tells the parent how it ended, by exit status or by
 * signal, along with its standard output when that is captured.
 */
#include "zev/host/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zev::host {

ChildOutcome run_in_child(const std::function<int()>& work, bool capture_output, ChildExit end) {
  int fds[2] = {-1, -1};
  if (capture_output && pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered here would be copied by the fork and could be written twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (capture_output) {
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[1]);
    }
    int status = work();
    std::fflush(nullptr);
    if (end == ChildExit::exit_handlers) std::exit(status);
    std::_Exit(status);
  }
  ChildOutcome outcome;
  if (capture_output) {
    // While the parent holds a write end, read never reports end of file. Reading before waitpid
    // keeps the child from blocking on a full pipe.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) outcome.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) throw std::runtime_error("waitpid failed");
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace zev::host
