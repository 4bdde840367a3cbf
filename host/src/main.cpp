// zev-host: runs a module the way the benchmarking host does and reports every counter, and lets
// a user generate vector_search instances and evaluate solutions from the shell.
//
//   zev-host run      [--module PATH] [--fuel N] [--hyperparameters JSON] [--json]
//                     [--seed HEX] [--track TEXT] [--device-module PATH]
//   zev-host help     [--module PATH] [--counters]
//   zev-host generate [--seed HEX] [--track TEXT] [--device-module PATH] [--json]
//   zev-host evaluate --solution TEXT [--seed HEX] [--track TEXT] [--device-module PATH] [--json]
//   zev-host encode-solution INDEX...
//
// Each command that runs module or device code does so in a child process, so that a run that
// ends the process (fuel exhausted: status 87; device memory limit: status 82) is reported, and
// its status passed on. Device work runs on device 0 through the device layer; the device module
// (the kernels) is this build's form for the driver that was loaded, unless --device-module names
// another. docs/host-tool.md has the
// details.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "driver/sys.hpp"
#include "vector_search/mod.hpp"
#include "zev/host/child.hpp"
#include "zev/host/device_module.hpp"
#include "zev/host/module.hpp"
#include "zev/metering.hpp"

namespace {

namespace vs = zev::challenges::vector_search;
namespace safe = vorlin::driver::safe;
using zev::host::Counters;
using zev::host::LoadedModule;

constexpr int kOutOfFuel = 87;
constexpr int kDeviceMemoryLimit = 82;
// Exit statuses of the tool's own: bad input or a failure of the host's side, and an error result
// of the operation that was asked for (the solver's, generation's or evaluation's).
constexpr int kHostFailure = 1;
constexpr int kOperationError = 2;

constexpr const char* kDefaultSeed =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kDefaultTrack = "num_queries=10";

// Bad input: reported as "zev-host: <message>" with status 1.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void print_counters(const Counters& c) {
  auto row = [](const char* name, auto value) { fmt::print("  {:<30} {}\n", name, value); };
  auto opt = [&](const char* name, const std::optional<std::uint64_t>& v) {
    if (v)
      row(name, *v);
    else
      row(name, "(not exported)");
  };
  fmt::print("counters:\n");
  row("__fuel_remaining", c.fuel_remaining);
  row("__runtime_signature", c.runtime_signature);
  row("__curr_memory_usage", c.curr_memory_usage);
  row("__total_memory_usage", c.total_memory_usage);
  row("__max_memory_usage", c.max_memory_usage);
  opt("__vorlin_fuel_used", c.vorlin_fuel_used);
  opt("__vorlin_runtime_signature", c.vorlin_runtime_signature);
  opt("__vorlin_host_memory_used", c.vorlin_host_memory_used);
  opt("__vorlin_device_memory_used", c.vorlin_device_memory_used);
}

nlohmann::json counters_json(const Counters& c) {
  nlohmann::json j = {{"__fuel_remaining", c.fuel_remaining},
                      {"__runtime_signature", c.runtime_signature},
                      {"__curr_memory_usage", c.curr_memory_usage},
                      {"__total_memory_usage", c.total_memory_usage},
                      {"__max_memory_usage", c.max_memory_usage}};
  auto opt = [&](const char* name, const std::optional<std::uint64_t>& v) {
    j[name] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  opt("__vorlin_fuel_used", c.vorlin_fuel_used);
  opt("__vorlin_runtime_signature", c.vorlin_runtime_signature);
  opt("__vorlin_host_memory_used", c.vorlin_host_memory_used);
  opt("__vorlin_device_memory_used", c.vorlin_device_memory_used);
  return j;
}

// Runs `work` in a child process and explains how it ended. Returns the exit status to use.
template <class Work>
int in_child(Work work) {
  zev::host::ChildOutcome outcome;
  try {
    outcome = zev::host::run_in_child(
        [&]() -> int {
          try {
            return work();
          } catch (const std::exception& e) {
            fmt::print(stderr, "zev-host: {}\n", e.what());
            return kHostFailure;
          }
        },
        /*capture_output=*/false);
  } catch (const std::exception& e) {
    fmt::print(stderr, "zev-host: {}\n", e.what());
    return kHostFailure;
  }
  if (!outcome.exited) {
    fmt::print(stderr, "zev-host: the module was killed by signal {}\n", outcome.signal);
    return 128 + outcome.signal;
  }
  if (outcome.status == kOutOfFuel) {
    fmt::print(stderr,
               "zev-host: the module ran out of fuel (exit status 87); the line above gives its "
               "runtime signature\n");
  } else if (outcome.status == kDeviceMemoryLimit) {
    fmt::print(stderr, "zev-host: the module passed its device memory limit (exit status 82)\n");
  }
  return outcome.status;
}

// 64 hexadecimal digits, two per byte, byte 0 first.
vs::Seed parse_seed(const std::string& text) {
  vs::Seed seed{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool ok = text.size() == 2 * seed.size();
  for (std::size_t i = 0; ok && i < seed.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) throw InputError("invalid seed '" + text + "': expected 64 hexadecimal digits");
  return seed;
}

std::string seed_hex(const vs::Seed& seed) {
  std::string out;
  for (std::uint8_t b : seed) out += fmt::format("{:02x}", b);
  return out;
}

vs::Track parse_track(const std::string& text) {
  auto track = vs::parse_track(text);
  if (!track) throw InputError(std::string(track.error().message()));
  return track.value();
}

template <class T>
T device_value(vorlin::driver::result::Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  return std::move(result).value();
}

// Device 0 with the device module loaded, for one command: the file the user named, or else the
// form that fits the driver the device layer opened (the CPU library on the emulator, the GPU
// image on a vendor driver).
struct Device {
  std::shared_ptr<safe::CudaContext> context;
  std::shared_ptr<safe::CudaModule> module;

  explicit Device(const std::string& user_path) {
    context = device_value(safe::CudaContext::create(0), "cannot open device 0");
    const zev::host::DriverKind driver =
        zev::host::driver_kind(vorlin::driver::sys::culib().handle);
    const std::string device_module_path = zev::host::choose_device_module(
        driver, {ZEV_DEFAULT_DEVICE_MODULE, ZEV_DEFAULT_GPU_MODULE}, user_path);
    fmt::print(stderr, "zev-host: device module {} ({})\n", device_module_path,
               user_path.empty() ? std::string("the form for the ") + zev::host::to_string(driver)
                                 : std::string("given"));
    module = device_value(context->load_module(safe::Ptx::from_file(device_module_path)),
                          ("cannot load the device module " + device_module_path).c_str());
  }
};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Generates the instance with progress lines on standard error; nullopt (after a message) when
// generation fails.
std::optional<vs::Challenge> generate_instance(const Device& device, const vs::Seed& seed,
                                               const vs::Track& track) {
  fmt::print(stderr, "zev-host: generating an instance ({}) on device 0 ...\n",
             vs::to_string(track));
  const auto start = Clock::now();
  auto challenge = vs::Challenge::generate_instance(seed, track, device.module,
                                                    device.context->default_stream());
  if (!challenge) {
    fmt::print(stderr, "zev-host: generation failed: {}\n", challenge.error().message());
    return std::nullopt;
  }
  fmt::print(stderr, "zev-host: instance ready in {:.1f} ms\n", ms_since(start));
  return std::move(challenge).value();
}

struct VectorSummary {
  double min = 0, max = 0, mean = 0;
  std::vector<float> first;  // the first components of vector 0
};

VectorSummary summarise(const safe::CudaSlice<float>& buffer) {
  const std::vector<float> v =
      device_value(buffer.stream()->memcpy_dtov(buffer), "cannot read the vectors back");
  VectorSummary s;
  if (v.empty()) return s;
  s.min = *std::min_element(v.begin(), v.end());
  s.max = *std::max_element(v.begin(), v.end());
  double sum = 0;
  for (float x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  s.first.assign(v.begin(), v.begin() + std::min<std::size_t>(4, v.size()));
  return s;
}

int generate_command(const std::string& device_module, const std::string& seed_text,
                     const std::string& track_text, bool json) {
  const vs::Seed seed = parse_seed(seed_text);
  const vs::Track track = parse_track(track_text);
  const vs::GenerationPlan plan = vs::plan_generation(seed, track);
  Device device(device_module);
  std::optional<vs::Challenge> c = generate_instance(device, seed, track);
  if (!c) return kOperationError;
  fmt::print(stderr, "zev-host: reading the vectors back for the summary ...\n");
  const VectorSummary db = summarise(c->database_vectors);
  const VectorSummary q = summarise(c->query_vectors);

  if (json) {
    auto summary = [](const VectorSummary& s) {
      return nlohmann::json{{"min", s.min}, {"max", s.max}, {"mean", s.mean}, {"first", s.first}};
    };
    nlohmann::json report = {{"seed", seed_hex(seed)},
                             {"track", vs::to_string(track)},
                             {"num_queries", c->num_queries},
                             {"vector_dims", c->vector_dims},
                             {"database_size", c->database_size},
                             {"num_clusters", plan.num_clusters},
                             {"database_vectors",
                              {{"floats", c->database_vectors.len()},
                               {"bytes", c->database_vectors.num_bytes()},
                               {"summary", summary(db)}}},
                             {"query_vectors",
                              {{"floats", c->query_vectors.len()},
                               {"bytes", c->query_vectors.num_bytes()},
                               {"summary", summary(q)}}}};
    fmt::print("{}\n", report.dump(2));
    return 0;
  }
  auto first = [](const VectorSummary& s) {
    std::string out;
    for (float x : s.first) out += fmt::format("{}{:.4f}", out.empty() ? "" : ", ", x);
    return out;
  };
  fmt::print("seed: {}\n", seed_hex(seed));
  fmt::print("track: {}\n", vs::to_string(track));
  fmt::print("num_queries: {}\nvector_dims: {}\ndatabase_size: {}\nnum_clusters: {}\n",
             c->num_queries, c->vector_dims, c->database_size, plan.num_clusters);
  fmt::print("database_vectors: {} floats ({} bytes)\n", c->database_vectors.len(),
             c->database_vectors.num_bytes());
  fmt::print("query_vectors: {} floats ({} bytes)\n", c->query_vectors.len(),
             c->query_vectors.num_bytes());
  fmt::print("database: min {:.4f}, max {:.4f}, mean {:.4f}; vector 0 starts {}\n", db.min, db.max,
             db.mean, first(db));
  fmt::print("queries: min {:.4f}, max {:.4f}, mean {:.4f}; vector 0 starts {}\n", q.min, q.max,
             q.mean, first(q));
  return 0;
}

int evaluate_command(const std::string& device_module, const std::string& seed_text,
                     const std::string& track_text, const std::string& solution_text, bool json) {
  const vs::Seed seed = parse_seed(seed_text);
  const vs::Track track = parse_track(track_text);
  auto solution = vs::parse_solution(solution_text);
  if (!solution) throw InputError("invalid solution: " + std::string(solution.error().message()));
  Device device(device_module);
  std::optional<vs::Challenge> c = generate_instance(device, seed, track);
  if (!c) return kOperationError;
  fmt::print(stderr, "zev-host: evaluating {} indexes ...\n", solution.value().indexes.size());
  const auto result = c->evaluate_average_distance(solution.value(), device.module,
                                                   device.context->default_stream());
  if (json) {
    nlohmann::json report = {{"seed", seed_hex(seed)}, {"track", vs::to_string(track)}};
    report["result"] = result.ok()
                           ? nlohmann::json{{"ok", true}, {"average_distance", result.value()}}
                           : nlohmann::json{{"ok", false}, {"error", result.error().message()}};
    fmt::print("{}\n", report.dump(2));
  } else if (result.ok()) {
    fmt::print("average distance: {}\n", result.value());
  } else {
    fmt::print("error: {}\n", result.error().message());
  }
  return result.ok() ? 0 : kOperationError;
}

}  // namespace

int main(int argc, char** argv) {
  // The challenge library in this program is metered code; the host's own use of it must not
  // end the process for want of fuel (the module's budget is the module's own counter).
  __fuel_remaining.store(std::numeric_limits<std::int64_t>::max() / 2);

  CLI::App app{
      "zev-host: run a zev module as the benchmarking host does and report its counters; "
      "generate vector_search instances and evaluate solutions"};
  app.require_subcommand(1);
  std::string module_path = ZEV_DEFAULT_MODULE;
  std::string device_module;  // empty: the form that fits the loaded driver
  std::string seed = kDefaultSeed;
  std::string track = kDefaultTrack;
  bool json = false;

  auto instance_options = [&](CLI::App* cmd) {
    cmd->add_option("--seed", seed, "seed of the instance: 64 hexadecimal digits, byte 0 first")
        ->capture_default_str();
    cmd->add_option("--track", track, "track of the instance, key=value pairs")
        ->capture_default_str();
    cmd->add_option("--device-module", device_module,
                    "device module holding the kernels (default: this build's form for the "
                    "loaded driver, the CPU library on the emulator, the GPU image otherwise)");
  };

  auto* run = app.add_subcommand("run", "call entry_point once and report the result and counters");
  std::optional<std::int64_t> fuel;
  std::optional<std::string> hyperparameters;
  run->add_option("--module", module_path, "path of the module")->capture_default_str();
  run->add_option("--fuel", fuel, "fuel budget to set in __fuel_remaining before the call");
  run->add_option("--hyperparameters", hyperparameters, "hyperparameter text (a JSON object)");
  run->add_flag("--json", json, "print the report as JSON");
  instance_options(run);

  auto* help = app.add_subcommand("help", "print the module's help text");
  bool show_counters = false;
  help->add_option("--module", module_path, "path of the module")->capture_default_str();
  help->add_flag("--counters", show_counters, "also report the counters after the call");

  auto* generate = app.add_subcommand("generate", "generate an instance and summarise it");
  instance_options(generate);
  generate->add_flag("--json", json, "print the summary as JSON");

  auto* evaluate = app.add_subcommand("evaluate", "evaluate a solution against an instance");
  std::string solution;
  instance_options(evaluate);
  evaluate->add_option("--solution", solution, "the solution in its external form")->required();
  evaluate->add_flag("--json", json, "print the result as JSON");

  auto* encode = app.add_subcommand("encode-solution",
                                    "print the external form of a solution given its indexes");
  std::vector<std::uint64_t> indexes;
  encode->add_option("indexes", indexes, "database index chosen for each query, in query order");

  CLI11_PARSE(app, argc, argv);

  if (*encode) {
    auto text = vs::write_solution(vs::Solution{indexes});
    if (!text) {
      fmt::print(stderr, "zev-host: {}\n", text.error().message());
      return kHostFailure;
    }
    fmt::print("{}\n", text.value());
    return 0;
  }
  if (*generate) {
    return in_child([&] { return generate_command(device_module, seed, track, json); });
  }
  if (*evaluate) {
    return in_child([&] { return evaluate_command(device_module, seed, track, solution, json); });
  }
  if (*run) {
    return in_child([&]() -> int {
      const vs::Seed instance_seed = parse_seed(seed);
      const vs::Track instance_track = parse_track(track);
      LoadedModule module(module_path);
      Device device(device_module);
      std::optional<vs::Challenge> challenge =
          generate_instance(device, instance_seed, instance_track);
      if (!challenge) return kHostFailure;
      if (fuel) module.set_fuel_remaining(*fuel);
      zev::SaveSolution save{nullptr, [](void*, const zev::Solution&) -> zev::Result<void> {
                               return zev::Result<void>::success();
                             }};
      zev::Hyperparameters text;
      if (hyperparameters) text.emplace(*hyperparameters);
      fmt::print(stderr, "zev-host: calling entry_point ...\n");
      // The module takes over the handles of the device module and of a metered stream.
      zev::Result<void> result =
          module.entry_point(*challenge, save, std::move(text), device.module,
                             device.context->fuel_check_stream(), zev::HostInfo{});
      Counters c = module.counters();
      if (json) {
        nlohmann::json report = {{"module", module_path}, {"counters", counters_json(c)}};
        report["result"] = result.ok()
                               ? nlohmann::json{{"ok", true}}
                               : nlohmann::json{{"ok", false}, {"error", result.error().message()}};
        fmt::print("{}\n", report.dump(2));
      } else {
        fmt::print("module: {}\n", module_path);
        if (result.ok())
          fmt::print("result: success\n");
        else
          fmt::print("result: error: {}\n", result.error().message());
        print_counters(c);
      }
      return result.ok() ? 0 : kOperationError;
    });
  }
  return in_child([&]() -> int {
    LoadedModule module(module_path);
    module.help();
    if (show_counters) print_counters(module.counters());
    return 0;
  });
}
