/*
 * Runs a command in a forked child and turns the way that child ends into one outcome, exit status
 * and report. The child, in child_main, calls perform and sends JSON lines through a pipe: its
 * report, the stages of entering and leaving the module, the counters at an exit inside it, and a
 * last "done". The parent, in supervise, feeds these lines to Watch while it waits for the child's
 * end, the deadline or a signal to pass on. It then kills the child's process group, reads what is
 * left in the pipe and decides the outcome.
 */
#include "supervise.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>

#include "instance.hpp"
#include "zev/exit_status.hpp"

namespace zev::tool {
namespace {

// --- The child's side. ---

void write_all(int fd, const std::string& text) {
  // A write can take only part of the text, so done marks where the next one continues.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the tool is gone; nothing to tell
    done += static_cast<std::size_t>(n);
  }
}

// What the exit handler needs: the channel, and the module's counters while its code runs.
int g_channel = -1;
// In the child this becomes a duplicate made before standard output is redirected, so
// write_tool_stdout still reaches the tool's own output.
int g_tool_stdout = STDOUT_FILENO;
std::function<Json()> g_module_counters;
// True from enter_module to leave_module. It tells at_exit whether an exit came from the module or
// is the child's ordinary end.
bool g_in_module = false;

void send(const Json& message) {
  // dump escapes newlines inside strings, so the one added here is the only one in the message and
  // Watch::take can split on it.
  if (g_channel >= 0) write_all(g_channel, message.dump() + "\n");
}

// Runs when the process ends through exit() (the metering runtime's out-of-fuel end, the device
// layer's memory limit, a module's own exit): inside the module, the counters at that moment.
// Then the process ends at once with that status: the device work that the module started may
// still be running on the device layer's threads (on the emulator, the stream workers and the
// math library's), and the libraries' teardown must not run under them (it crashes or waits for
// them forever).
void at_exit(int status, void*) {
  if (!g_in_module) return;
  if (g_module_counters) send(Json{{"exit_counters", g_module_counters()}});
  // _Exit does not flush stdio buffers, so output the module printed would be lost without this.
  std::fflush(nullptr);
  std::_Exit(status);
}

// The child's end of the conversation. Each publish sends the whole report, and the parent keeps
// the latest, so what was published before a crash survives it.
class ChildSession final : public Session {
 public:
  void publish() override { send(Json{{"report", report.value}}); }
  void enter_module(std::function<Json()> counters) override {
    static bool registered = false;
    if (!registered) {
      // Registered once, since a handler cannot be taken back. Handlers run in reverse order of
      // registration, so this one runs before those that libraries registered earlier.
      on_exit(at_exit, nullptr);
      registered = true;
    }
    g_module_counters = std::move(counters);
    send(Json{{"stage", "in_module"}});
    g_in_module = true;
  }
  void leave_module() override {
    g_in_module = false;
    send(Json{{"stage", "returned"}});
  }
};

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

[[noreturn]] void child_main(const Command& command, const Options& options, int channel,
                             pid_t parent) {
  // Dies with the tool, however the tool ends; a tool already gone before this took effect too.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) std::_Exit(exit_status::kHostFailure);
  // A group of its own lets the parent reach the child and whatever it started with one
  // kill(-pid). A terminal's Ctrl-C then goes to the tool, which passes it on.
  setpgid(0, 0);
  // The parent's handlers survive fork; left in place they would only write to the wake pipe, and
  // a forwarded signal would not end the child.
  for (int sig : kForwarded) std::signal(sig, SIG_DFL);
  std::signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard output is the tool's report alone.
  int out = STDERR_FILENO;
  if (options.module_output) {
    out = ::open(options.module_output->c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      // The regular session does not exist yet. The channel must be set before publish, or send
      // drops the message; supervise goes by the "done" line and not by the exit status that
      // follows.
      ChildSession s;
      g_channel = channel;
      s.report["outcome"] = "bad_input";
      s.report["error"] =
          fmt::format("--module-output {}: cannot open: {}", *options.module_output,
                      std::strerror(errno));
      s.publish();
      send(Json{{"done", "bad_input"}});
      std::_Exit(exit_status::kHostFailure);
    }
  }
  // Text still buffered belongs to the old standard output and must leave before dup2 changes it.
  std::fflush(stdout);
  // Numbers from 3 up keep the duplicate clear of the standard streams, and close-on-exec keeps it
  // from programs that the module starts.
  g_tool_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(out, STDOUT_FILENO);
  g_channel = channel;

  ChildSession session;
  const OutcomeInfo& info = outcome_info(perform(command, options, session));
  // Sent after perform, which adds the outcome and any error to the report.
  session.publish();
  send(Json{{"done", info.name}});
  std::fflush(nullptr);
  // Threads of the module still running could use what exit handlers tear down.
  if (info.outcome == Outcome::threads_left_running) std::_Exit(info.status);
  std::exit(info.status);
}

// --- The tool's side. ---

int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_received = 0;

void on_signal(int sig) {
  const int saved = errno;
  // SIGCHLD only wakes the loop, which then finds the ended child through waitpid; it is not a
  // signal to pass on.
  if (sig != SIGCHLD && g_received == 0) g_received = sig;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(g_wake[1], &byte, 1);
  errno = saved;
}

// What the parent knows of the child, built up from its messages. done stays empty when the
// process ended before it could send its own outcome.
struct Watch {
  std::string buffer;
  Json report;
  std::optional<Outcome> done;
  bool in_module = false;
  bool returned = false;
  std::chrono::steady_clock::time_point entered;  // when the module's code started
  std::optional<Json> exit_counters;

  // Bytes can arrive split anywhere, so an unfinished line waits in buffer: {"stage": "retur gives
  // nothing until ned"} and its newline follow. Lines that are not JSON objects are skipped.
  void take(const char* data, std::size_t n) {
    buffer.append(data, n);
    std::size_t line_end;
    while ((line_end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, line_end);
      buffer.erase(0, line_end + 1);
      const Json m = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!m.is_object()) continue;
      if (m.contains("report") && m["report"].is_object()) report = m["report"];
      if (m.contains("stage")) {
        // "returned" also clears in_module, so a crash after the call is not blamed on the module.
        in_module = m["stage"] == "in_module";
        if (in_module) entered = std::chrono::steady_clock::now();
        returned = m["stage"] == "returned";
      }
      if (m.contains("exit_counters")) exit_counters = m["exit_counters"];
      if (m.contains("done") && m["done"].is_string()) done = outcome_named(m["done"]);
    }
  }
};

// Relies on the channel being non-blocking: a process that left the group could still hold the
// write end, and a blocking read would wait for it.
void drain(int fd, Watch& watch) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    watch.take(buf, static_cast<std::size_t>(n));
  }
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

}  // namespace

// Turns exceptions into outcomes: InputError is bad input, any other std::exception a host
// failure. The outcome's name is written last, over whatever the command put there.
Outcome perform(const Command& command, const Options& options, Session& session) {
  Outcome outcome;
  try {
    outcome = command.run(options, session);
  } catch (const InputError& e) {
    session.report["error"] = e.what();
    outcome = Outcome::bad_input;
  } catch (const std::exception& e) {
    session.report["error"] = e.what();
    outcome = Outcome::host_failure;
    explain_missing_driver();
  }
  session.report["outcome"] = outcome_info(outcome).name;
  return outcome;
}

bool write_tool_stdout(const std::string& text) {
  // Text already buffered by stdio goes out first, since the writes below bypass that buffer.
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(g_tool_stdout, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Ending supervise(const Command& command, const Options& options, Json report) {
  auto failure = [&](const std::string& why) {
    report["outcome"] = "host_failure";
    report["error"] = why;
    return Ending{report, Outcome::host_failure, exit_status::kHostFailure};
  };
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0 || pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return failure(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // The handlers are in place before fork, so even a child that ends at once wakes the loop.
  for (int sig : kForwarded) sigaction(sig, &action, nullptr);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);

  // Text left in the buffers would be copied by fork and printed by both processes.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return failure(std::string("cannot start a child process: ") + std::strerror(errno));
  if (pid == 0) {
    close(channel[0]);
    child_main(command, options, channel[1], parent);
  }
  close(channel[1]);
  setpgid(pid, pid);  // as the child does, whichever runs first
  fcntl(channel[0], F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      options.timeout_seconds
          ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(*options.timeout_seconds)))
          : std::nullopt;
  Watch watch;
  bool timed_out = false;
  int forwarded = 0;
  int wait_status = 0;
  bool channel_open = true;
  for (;;) {
    // Checked before each wait. If the child ends just after this, SIGCHLD leaves a byte in g_wake
    // and poll returns at once.
    const pid_t ended = waitpid(pid, &wait_status, WNOHANG);
    if (ended == pid) break;
    if (g_received != 0 && forwarded == 0) {
      forwarded = g_received;
      // Passed on once. The loop then keeps waiting for the child to end, with the deadline still
      // in force.
      kill(-pid, forwarded);
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        kill(-pid, SIGKILL);
        waitpid(pid, &wait_status, 0);
        break;
      }
      // The cast rounds down, so 5.7 ms left gives 5 + 1 = 6 and poll wakes past the deadline. The
      // upper bound keeps the value within int; a longer wait just takes another turn.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
    }
    // poll ignores a negative descriptor. A channel at end of file would otherwise report a
    // hang-up every time and keep the loop spinning.
    pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {channel_open ? channel[0] : -1, POLLIN, 0}};
    poll(fds, 2, wait_ms);
    if (fds[0].revents & POLLIN) {
      char sink[64];
      while (::read(g_wake[0], sink, sizeof sink) > 0) {
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[8192];
      const ssize_t n = ::read(channel[0], buf, sizeof buf);
      if (n > 0)
        watch.take(buf, static_cast<std::size_t>(n));
      else if (n == 0)
        channel_open = false;
    }
  }
  // Whatever the child started in its group ends with it.
  kill(-pid, SIGKILL);
  // The child may have ended with lines still unread, among them "done" or the exit counters.
  drain(channel[0], watch);
  close(channel[0]);

  // The child's values replace those of the same key; the others passed in stay.
  for (auto& [key, value] : watch.report.items()) report[key] = value;
  Outcome outcome;
  int status;
  auto set = [&](Outcome o, std::optional<int> exact = std::nullopt) {
    outcome = o;
    status = exact.value_or(outcome_info(o).status);
  };
  // The order matters: ending a run for its time limit, or by a forwarded signal, can also make
  // WIFSIGNALED true, and the cause known here must win.
  if (timed_out) {
    set(Outcome::timeout);
    report["error"] = fmt::format(
        "the run passed its time limit of {} seconds; the child process and everything it "
        "started were ended",
        *options.timeout_seconds);
  } else if (forwarded != 0) {
    set(Outcome::interrupted, exit_status::kSignalBase + forwarded);
    report["signal"] = forwarded;
    report["error"] = fmt::format(
        "zev-host received {} and passed it on to the child process, which ended",
        signal_name(forwarded));
  } else if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    set(Outcome::signal, exit_status::kSignalBase + sig);
    report["signal"] = sig;
    report["error"] = fmt::format(
        "the child process was killed by signal {} ({}){}", sig, signal_name(sig),
        !watch.in_module  ? ""
        : sig == SIGABRT ? " inside the module (a C++ exception that leaves entry_point ends "
                           "there too: the module's runtime calls std::terminate, which aborts)"
                         : " inside the module");
  } else if (watch.done) {
    set(*watch.done);
  } else {
    // Here the process exited by itself without sending "done", so the stage, the exit status and
    // the counters decide.
    const int exit_code = WEXITSTATUS(wait_status);
    report["exit_status"] = exit_code;
    if (watch.in_module && report.contains("elapsed_seconds")) {
      // Until the process ended inside the call, as the tool saw it.
      report["elapsed_seconds"] =
          std::chrono::duration<double>(Clock::now() - watch.entered).count();
    }
    if (watch.exit_counters) {
      if (report.contains("fuel")) report_counters(report, *watch.exit_counters);
      report["counters"] = *watch.exit_counters;
    }
    // A module can exit with the out-of-fuel status by itself, so the counter must also be below
    // zero: a remainder of -3 confirms it, 0 does not.
    const bool fuel_below_zero = watch.exit_counters &&
                                 (*watch.exit_counters)["__fuel_remaining"].is_number_integer() &&
                                 (*watch.exit_counters)["__fuel_remaining"].get<std::int64_t>() < 0;
    // Likewise, the memory limit's status counts only when a limit was set; otherwise the module
    // ended without returning.
    const bool limit_set = report.contains("device_memory_limit") &&
                           !report["device_memory_limit"].is_null();
    if (!watch.in_module) {
      set(Outcome::host_failure);
      report["error"] = fmt::format("the child process ended with status {} outside the module",
                                    exit_code);
    } else if (exit_code == exit_status::kOutOfFuel && fuel_below_zero) {
      set(Outcome::out_of_fuel);
      const Json& budget = report.contains("fuel") ? report["fuel"]["budget"] : Json();
      report["error"] = fmt::format(
          "the module ran out of fuel: its budget of {} was spent (exit status 87); its runtime "
          "signature is in the report",
          budget.is_number() ? budget.dump() : std::string("fuel"));
    } else if (exit_code == exit_status::kDeviceMemoryLimit && limit_set) {
      set(Outcome::device_memory_limit);
      report["error"] = "the module passed its device memory limit (exit status 82)";
    } else {
      set(Outcome::ended_without_returning);
      report["error"] = fmt::format(
          "the module ended the process with status {} without returning", exit_code);
    }
  }
  // Written last, so that it replaces an outcome that came with the child's report.
  report["outcome"] = outcome_info(outcome).name;
  return Ending{report, outcome, status};
}

}  // namespace zev::tool
