/*
 * Runs copies of this same program as child processes and collects the JSON that they print.
 * run_children keeps up to one child per worker alive: start launches it, a poll loop gathers its
 * standard output, and at end of file finish reaps it and builds the result that goes to the
 * caller. The signal handler shares g_received and the pipe g_wake with that loop, so the process
 * can have one run_children call active at a time. probe_devices asks the driver in a forked child
 * of its own, and figures_of picks the compared values out of a finished report.
 */
#include "run_child.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <thread>

#include "driver/sys.hpp"
#include "instance.hpp"
#include "zev/exit_status.hpp"
#include "zev/host/device_module.hpp"

extern char** environ;

namespace zev::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Read end first, write end second. The pipe covers a signal that lands after the loop has looked
// at g_received but before poll begins: the byte is already waiting, so poll returns at once.
int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_received = 0;
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Does only what is allowed in a signal handler. The first signal wins: SIGINT followed by SIGTERM
// leaves SIGINT as the one passed on and returned.
void on_signal(int sig) {
  // The handler can interrupt code between a failed call and its look at errno, so write must not
  // change it.
  const int saved = errno;
  if (g_received == 0) g_received = sig;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(g_wake[1], &byte, 1);
  errno = saved;
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program's own file (/proc/self/exe)");
  // readlink adds no terminating zero; the length comes from its return value.
  return std::string(buf, static_cast<std::size_t>(n));
}

// A running child: its process, the pipe of its standard output, and what it printed so far.
struct Running {
  // Position in the request list, handed back to done because children end in any order.
  std::size_t index;
  pid_t pid;
  int out;
  std::string text;
  Clock::time_point start;
  // The slot in run_children's busy list that this child holds until it is reaped.
  int worker;
  std::optional<std::string> device;
};

// Everything the child needs is made before fork: between fork and exec only system calls run.
Running start(const std::string& program, const RunRequest& request, std::size_t index,
              int worker, const std::optional<std::string>& device) {
  std::vector<std::string> argv_text = {program, "run", "--json"};
  argv_text.insert(argv_text.end(), request.arguments.begin(), request.arguments.end());
  // These pointers lead into argv_text, so they are taken once it is complete: a later push_back
  // could move the strings. The same holds for envp and env_text.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited entry is dropped when the request brings its own, so that the name does not
    // occur twice. The 21 characters include the equals sign, so a longer name with the same
    // beginning is kept.
    if (request.emulator_threads && std::strncmp(*e, "ZEV_EMULATOR_THREADS=", 21) == 0) continue;
    if (device && std::strncmp(*e, "CUDA_VISIBLE_DEVICES=", 21) == 0) continue;
    env_text.emplace_back(*e);
  }
  if (device) env_text.push_back("CUDA_VISIBLE_DEVICES=" + *device);
  if (request.emulator_threads) {
    env_text.push_back(fmt::format("ZEV_EMULATOR_THREADS={}", *request.emulator_threads));
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int log = -1;
  if (request.log_path) {
    log = ::open(request.log_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 0644);
    if (log < 0) {
      throw std::runtime_error(
          fmt::format("cannot open {}: {}", *request.log_path, std::strerror(errno)));
    }
  }
  int pipe_fds[2];
  // Close-on-exec keeps the pipe ends, including read ends held for earlier children, out of the
  // new program. dup2 clears the flag on the copy that becomes standard output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (log >= 0) ::close(log);
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("cannot start a child process: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Ends with the tool: a run passes SIGTERM on to its own child and ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the tool ended before prctl took effect, no death signal will come; a changed parent
    // reveals that.
    if (getppid() != parent) _exit(exit_status::kHostFailure);
    // exec resets handlers but keeps the blocked set, which would hold back a forwarded signal.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (log >= 0) dup2(log, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; finish then reports a host_failure with status 127.
    _exit(127);
  }
  ::close(pipe_fds[1]);
  if (log >= 0) ::close(log);
  // The loop reads each pipe until it would block, so a quiet child must not hold up the others.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  return Running{index, pid, pipe_fds[0], {}, Clock::now(), worker, device};
}

// Called at the end of the child's output, which can come before its exit; waitpid then blocks
// until the process is gone.
RunResult finish(Running& r) {
  ::close(r.out);
  int wait_status = 0;
  while (waitpid(r.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  result.device = r.device;
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - r.start).count();
  // A child killed by signal 9 gets 128 + 9 = 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  // Empty, cut-off or invalid output parses to a discarded value, which is not an object and so
  // gets the substitute report below.
  result.report = Json::parse(r.text, nullptr, /*allow_exceptions=*/false);
  if (!result.report.is_object() || !result.report.contains("outcome")) {
    result.report = Json{
        {"command", "run"},
        {"outcome", "host_failure"},
        {"error", fmt::format("the run ended with status {} without a report", result.status)}};
  }
  return result;
}

}  // namespace

int host_cpus() {
  cpu_set_t set;
  // Falls through to the hardware count when the affinity call fails; that count may be 0 when
  // unknown, hence the minimum of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int run_children(const std::vector<RunRequest>& requests, const Workers& workers,
                 const std::function<void(std::size_t, RunResult)>& done,
                 const std::function<void()>& tick) {
  const std::string program = self_path();
  const int count = std::max(1, workers.count);
  std::vector<bool> busy(static_cast<std::size_t>(count), false);
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and the emptying loop stops
  // when nothing is left.
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  g_received = 0;
  struct sigaction action {
  }, previous[std::size(kForwarded)];
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kForwarded); ++i) {
    sigaction(kForwarded[i], &action, &previous[i]);
  }

  std::vector<Running> running;
  std::size_t next = 0;
  // Once non-zero, it stops new starts and keeps a second signal from being passed on.
  int forwarded = 0;
  while (next < requests.size() || !running.empty()) {
    if (g_received != 0 && forwarded == 0) {
      forwarded = g_received;
      for (const Running& r : running) kill(r.pid, forwarded);
    }
    while (forwarded == 0 && next < requests.size() &&
           running.size() < static_cast<std::size_t>(count)) {
      // The lowest free slot. One exists because each running child holds exactly one and fewer
      // than count are running. With two workers and the first one done, busy is {false, true} and
      // slot 0 is used again.
      const int worker = static_cast<int>(std::find(busy.begin(), busy.end(), false) - busy.begin());
      std::optional<std::string> device;
      if (static_cast<std::size_t>(worker) < workers.devices.size()) {
        device = workers.devices[static_cast<std::size_t>(worker)];
      }
      running.push_back(start(program, requests[next], next, worker, device));
      busy[static_cast<std::size_t>(worker)] = true;
      ++next;
    }
    // After a signal, requests may remain that will not be started; without this exit the loop
    // would go on for them with no child left.
    if (running.empty()) break;
    std::vector<pollfd> fds = {{g_wake[0], POLLIN, 0}};
    // Entry i + 1 belongs to running[i], since the wake pipe takes entry 0.
    for (const Running& r : running) fds.push_back({r.out, POLLIN, 0});
    poll(fds.data(), fds.size(), 250);
    if (fds[0].revents & POLLIN) {
      char sink[64];
      while (::read(g_wake[0], sink, sizeof sink) > 0) {
      }
    }
    // Goes backwards so that erasing a child leaves the indexes still to visit in step with fds:
    // removing 1 of 3 only shifts child 2, already handled.
    for (std::size_t i = running.size(); i-- > 0;) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Running& r = running[i];
      char buf[8192];
      ssize_t n;
      while ((n = ::read(r.out, buf, sizeof buf)) > 0)
        r.text.append(buf, static_cast<std::size_t>(n));
      // Zero is end of file. EAGAIN means only that the pipe is empty for now, and the child
      // stays.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        RunResult result = finish(r);
        // Copied out because r refers to the element about to be erased.
        const std::size_t index = r.index;
        busy[static_cast<std::size_t>(r.worker)] = false;
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        done(index, std::move(result));
      }
    }
    tick();
  }
  // The old handlers return before the pipe closes, so on_signal cannot write to a closed
  // descriptor.
  for (std::size_t i = 0; i < std::size(kForwarded); ++i) {
    sigaction(kForwarded[i], &previous[i], nullptr);
  }
  ::close(g_wake[0]);
  ::close(g_wake[1]);
  return forwarded;
}

DeviceSet probe_devices() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    // count, emulator; count -1 when the driver gave no answer. _exit: no exit handlers of the
    // driver's (the emulator's report at exit belongs to the runs).
    int answer[2] = {-1, 0};
    try {
      if (auto n = vorlin::driver::safe::CudaContext::device_count()) answer[0] = n.value();
      answer[1] = zev::host::driver_kind(vorlin::driver::sys::culib().handle) ==
                  zev::host::DriverKind::emulator;
    } catch (...) {
    }
    [[maybe_unused]] ssize_t n = ::write(fds[1], answer, sizeof answer);
    _exit(0);
  }
  ::close(fds[1]);
  int answer[2] = {-1, 0};
  std::size_t got = 0;
  // A child that crashes before answering gives end of file with got short of the full size, and
  // the set stays unknown.
  while (got < sizeof answer) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(answer) + got, sizeof answer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  DeviceSet set;
  if (got != sizeof answer || answer[0] < 0) return set;
  set.known = true;
  set.count = answer[0];
  set.emulator = answer[1] != 0;
  return set;
}

// With the variable set to "2, 5", ordinal 1 gives "5". Entries are passed on as text, with
// surrounding blanks removed, so they need not be numbers.
std::string DeviceSet::visible_entry(int ordinal) const {
  const char* list = std::getenv("CUDA_VISIBLE_DEVICES");
  if (list == nullptr) return std::to_string(ordinal);
  std::stringstream items(list);
  std::string item;
  for (int i = 0; std::getline(items, item, ','); ++i) {
    if (i != ordinal) continue;
    const std::size_t first = item.find_first_not_of(" \t");
    const std::size_t last = item.find_last_not_of(" \t");
    return first == std::string::npos ? item : item.substr(first, last - first + 1);
  }
  return std::to_string(ordinal);  // not reached: the driver saw no more devices than entries
}

std::string seed_argument(std::uint64_t seed) { return std::to_string(seed); }

RunFigures figures_of(const RunResult& run) {
  // A missing key, or a parent that is not an object, gives null, so a report without "fuel"
  // yields null figures instead of an error.
  auto at = [](const Json& object, const char* key) {
    return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
  };
  const Json& r = run.report;
  const Json fuel = at(r, "fuel"), gpu_fuel = at(r, "gpu_fuel"), memory = at(r, "memory");
  RunFigures f;
  f.fuel_budget = at(fuel, "budget");
  f.fuel_used = at(fuel, "used");
  f.gpu_fuel_budget = at(gpu_fuel, "budget");
  f.gpu_fuel_used = at(gpu_fuel, "used");
  f.signature = at(r, "signature");
  f.memory = Json{{"peak", at(memory, "peak")},
                  {"total", at(memory, "total")},
                  {"current", at(memory, "current")}};
  f.average_distance = at(r, "average_distance");
  f.optimal_distance = at(r, "optimal_distance");
  f.gap = at(r, "gap");
  f.elapsed_seconds = at(r, "elapsed_seconds");
  return f;
}

}  // namespace zev::tool
