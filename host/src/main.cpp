// zev-host: runs a module the way the benchmarking host does and reports every counter, and lets
// a user generate vector_search instances (and write them out as .fvecs files), encode and
// evaluate solutions from the shell.
//
//   zev-host run      [--module PATH] [--fuel N] [--hyperparameters JSON] [--json]
//                     [--solution-out PATH] [--seed HEX] [--track TEXT] [--device-module PATH]
//   zev-host help     [--module PATH] [--counters]
//   zev-host generate [--out DIR] [--seed HEX] [--track TEXT] [--device-module PATH] [--json]
//   zev-host evaluate (--solution TEXT | --solution-file PATH|-) [--seed HEX] [--track TEXT]
//                     [--device-module PATH] [--json]
//   zev-host encode-solution [INDEX... | --from PATH|-]
//
// Each command that runs module or device code does so in a child process, so that a run that
// ends the process (fuel exhausted: status 87; device memory limit: status 82) is reported, and
// its status passed on. Device work runs on device 0 through the device layer; the device module
// (the kernels) is this build's, unless --device-module names another. docs/host-tool.md has the
// details, the exit statuses among them.
#include <dlfcn.h>
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vector_search/mod.hpp"
#include "zev/host/child.hpp"
#include "zev/host/index_input.hpp"
#include "zev/host/module.hpp"
#include "zev/host/vector_files.hpp"
#include "zev/metering.hpp"

namespace {

namespace vs = zev::challenges::vector_search;
namespace safe = vorlin::driver::safe;
using zev::host::Counters;
using zev::host::LoadedModule;

constexpr int kOutOfFuel = 87;
constexpr int kDeviceMemoryLimit = 82;
// Exit statuses of the tool's own (docs/host-tool.md): bad input or a failure of the host's
// side; an error result of the operation that was asked for (the solver's, generation's or
// evaluation's); a module that succeeded but saved a solution that the evaluation refused.
constexpr int kHostFailure = 1;
constexpr int kOperationError = 2;
constexpr int kSolutionRefused = 3;

constexpr const char* kDefaultSeed =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kDefaultTrack = "num_queries=10";

// Vectors read back from the device at a time: the host memory that generate --out needs, about
// twice this many vectors of 1000 bytes, whatever the size of the instance.
constexpr std::uint64_t kChunkVectors = 4096;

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

// After a failure: when no NVIDIA driver can be loaded at all, says so and how to use this
// build's emulator instead (the device layer's own message lists only the names it tried).
void explain_missing_driver() {
  for (const char* name : {"libcuda.so.1", "libcuda.so"}) {
    if (void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(handle);
      return;
    }
  }
  fmt::print(stderr,
             "zev-host: no NVIDIA driver was found (libcuda.so.1 is not on the loader's "
             "search path), so there is no device to run on.\n");
#ifdef ZEV_EMULATOR_LIB_DIR
  fmt::print(stderr,
             "zev-host: to run on this build's emulator instead, put it on the search path:\n"
             "  LD_LIBRARY_PATH={} zev-host ...\n"
             "or use bash scripts/run.sh, which does that for zev-host run.\n",
             ZEV_EMULATOR_LIB_DIR);
#endif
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
            explain_missing_driver();
            return kHostFailure;
          }
        },
        /*capture_output=*/false, zev::host::ChildExit::exit_handlers);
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

void device_check(vorlin::driver::result::Result<void> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
}

// Device 0 with the device module loaded, for one command.
struct Device {
  std::shared_ptr<safe::CudaContext> context;
  std::shared_ptr<safe::CudaModule> module;

  explicit Device(const std::string& device_module_path) {
    context = device_value(safe::CudaContext::create(0), "cannot open device 0");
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

// Reads a vector buffer back from the device kChunkVectors vectors at a time and hands each
// chunk (whole vectors) to `consume`; one chunk of host memory is in use at any time. The
// buffer's writers have finished (generation synchronises its stream before it returns).
template <class Consume>
void read_back_in_chunks(const safe::CudaSlice<float>& buffer, std::uint32_t dims,
                         const std::string& what, Consume consume) {
  device_check(buffer.stream()->synchronize(), "cannot wait for the device");
  device_check(buffer.stream()->context()->bind_to_thread(), "cannot use device 0");
  const std::uint64_t total = buffer.len();
  const std::uint64_t chunk_floats = kChunkVectors * dims;
  std::vector<float> chunk(std::min(total, chunk_floats));
  // Progress every tenth of a large buffer.
  const bool report = buffer.num_bytes() >= (std::uint64_t{256} << 20);
  int reported = 0;
  for (std::uint64_t offset = 0; offset < total; offset += chunk_floats) {
    const std::uint64_t count = std::min(chunk_floats, total - offset);
    device_check(
        vorlin::driver::result::check(vorlin::driver::sys::cuMemcpyDtoH_v2(
            chunk.data(), buffer.device_ptr() + offset * sizeof(float), count * sizeof(float))),
        ("cannot read the " + what + " back").c_str());
    consume(std::span<const float>(chunk.data(), count));
    const int tenth = static_cast<int>(10 * (offset + count) / total);
    if (report && tenth > reported) {
      reported = tenth;
      fmt::print(stderr, "zev-host: {}: {}% read back\n", what, 10 * tenth);
    }
  }
}

// Smallest, largest and mean component and the first components of vector 0, gathered chunk by
// chunk.
struct VectorSummary {
  double min = 0, max = 0, sum = 0;
  std::uint64_t count = 0;
  std::vector<float> first;

  void add(std::span<const float> v) {
    if (v.empty()) return;
    if (count == 0) {
      min = max = v[0];
      first.assign(v.begin(), v.begin() + std::min<std::size_t>(4, v.size()));
    }
    for (float x : v) {
      min = std::min<double>(min, x);
      max = std::max<double>(max, x);
      sum += x;
    }
    count += v.size();
  }
  double mean() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }
};

// Writes `text` to `path` through a temporary file beside it, so that `path` is complete or absent.
void write_text_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::filesystem::remove(partial);
      throw zev::host::FileError("cannot write " + partial.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::filesystem::remove(partial);
    throw zev::host::FileError("cannot rename " + partial.string() + " to " + path.string() + ": " +
                               ec.message());
  }
}

// The directory of generate --out: made when missing; an existing non-directory is refused.
std::filesystem::path prepare_out_dir(const std::string& dir) {
  if (dir.empty()) throw InputError("--out needs a directory name");
  const std::filesystem::path path(dir);
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec)) {
    throw InputError("--out " + dir + ": exists and is not a directory");
  }
  std::filesystem::create_directories(path, ec);
  if (ec) throw InputError("--out " + dir + ": cannot create the directory: " + ec.message());
  return path;
}

int generate_command(const std::string& device_module, const std::string& seed_text,
                     const std::string& track_text, bool json,
                     const std::optional<std::string>& out_dir) {
  const vs::Seed seed = parse_seed(seed_text);
  const vs::Track track = parse_track(track_text);
  const vs::GenerationPlan plan = vs::plan_generation(seed, track);
  std::optional<std::filesystem::path> out;
  if (out_dir) out = prepare_out_dir(*out_dir);
  Device device(device_module);
  std::optional<vs::Challenge> c = generate_instance(device, seed, track);
  if (!c) return kOperationError;

  // One pass over each buffer: the summary, and the file when asked for.
  auto pass = [&](const safe::CudaSlice<float>& buffer, const char* what, const char* file) {
    VectorSummary summary;
    std::optional<zev::host::FvecsWriter> writer;
    if (out) {
      writer.emplace((*out / file).string(), c->vector_dims);
      fmt::print(stderr, "zev-host: writing {} ...\n", (*out / file).string());
    } else {
      fmt::print(stderr, "zev-host: reading the {} back for the summary ...\n", what);
    }
    read_back_in_chunks(buffer, c->vector_dims, what, [&](std::span<const float> chunk) {
      summary.add(chunk);
      if (writer) writer->write(chunk);
    });
    if (writer) writer->finish();
    return summary;
  };
  const VectorSummary db = pass(c->database_vectors, "database vectors", "database.fvecs");
  const VectorSummary q = pass(c->query_vectors, "query vectors", "queries.fvecs");

  const nlohmann::json instance = {{"seed", seed_hex(seed)},
                                   {"track", vs::to_string(track)},
                                   {"num_queries", c->num_queries},
                                   {"vector_dims", c->vector_dims},
                                   {"database_size", c->database_size},
                                   {"num_clusters", plan.num_clusters},
                                   {"database_file", "database.fvecs"},
                                   {"queries_file", "queries.fvecs"}};
  if (out) {
    write_text_file(*out / "instance.json", instance.dump(2) + "\n");
    fmt::print(stderr, "zev-host: wrote database.fvecs, queries.fvecs and instance.json in {}\n",
               out->string());
  }

  if (json) {
    auto summary = [](const VectorSummary& s) {
      return nlohmann::json{{"min", s.min}, {"max", s.max}, {"mean", s.mean()}, {"first", s.first}};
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
    if (out) report["out"] = out->string();
    fmt::print("{}\n", report.dump(2));
    return 0;
  }
  auto first = [](const VectorSummary& s) {
    std::string text;
    for (float x : s.first) text += fmt::format("{}{:.4f}", text.empty() ? "" : ", ", x);
    return text;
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
             db.mean(), first(db));
  fmt::print("queries: min {:.4f}, max {:.4f}, mean {:.4f}; vector 0 starts {}\n", q.min, q.max,
             q.mean(), first(q));
  if (out) fmt::print("files: {}\n", out->string());
  return 0;
}

// The whole of a file, or of standard input for "-".
std::string read_all(const std::string& path, const char* option) {
  if (path == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw InputError(std::string(option) + " -: cannot read standard input");
    return text;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw InputError(std::string(option) + " " + path + ": is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(std::string(option) + " " + path + ": cannot open the file");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(std::string(option) + " " + path + ": cannot read the file");
  return text;
}

// A solution's external form as given on the command line or in a file (surrounding whitespace,
// such as the line feed that ends a file, is not part of it).
vs::Solution parse_solution_text(std::string text, const std::string& source) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
  if (text.empty()) throw InputError("invalid solution: it is empty (" + source + ")");
  auto solution = vs::parse_solution(text);
  if (!solution) {
    throw InputError("invalid solution: " + std::string(solution.error().message()) + " (" +
                     source + ")");
  }
  return std::move(solution).value();
}

int evaluate_command(const std::string& device_module, const std::string& seed_text,
                     const std::string& track_text, const vs::Solution& solution, bool json) {
  const vs::Seed seed = parse_seed(seed_text);
  const vs::Track track = parse_track(track_text);
  Device device(device_module);
  std::optional<vs::Challenge> c = generate_instance(device, seed, track);
  if (!c) return kOperationError;
  fmt::print(stderr, "zev-host: evaluating {} indexes ...\n", solution.indexes.size());
  const auto result =
      c->evaluate_average_distance(solution, device.module, device.context->default_stream());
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

// The indexes of encode-solution: the arguments, or the lines (or .ivecs top-1 answers) of a
// file or of standard input.
std::vector<std::uint64_t> encode_input(const std::vector<std::string>& arguments,
                                        const std::optional<std::string>& from) {
  if (!from) return zev::host::parse_index_arguments(arguments);
  if (!arguments.empty()) {
    throw InputError("give the indexes either as arguments or with --from, not both");
  }
  if (*from == "-") return zev::host::read_index_lines(std::cin, "standard input");
  if (from->size() > 6 && from->ends_with(".ivecs")) return zev::host::read_ivecs_top1(*from);
  std::error_code ec;
  if (std::filesystem::is_directory(*from, ec))
    throw InputError("--from " + *from + ": is a directory");
  std::ifstream in(*from);
  if (!in) throw InputError("--from " + *from + ": cannot open the file");
  return zev::host::read_index_lines(in, *from);
}

int encode_command(const std::vector<std::string>& arguments,
                   const std::optional<std::string>& from) {
  std::vector<std::uint64_t> indexes;
  try {
    indexes = encode_input(arguments, from);
  } catch (const std::exception& e) {
    fmt::print(stderr, "zev-host: {}\n", e.what());
    return kHostFailure;
  }
  auto text = vs::write_solution(vs::Solution{std::move(indexes)});
  if (!text) {
    fmt::print(stderr, "zev-host: {}\n", text.error().message());
    return kHostFailure;
  }
  fmt::print("{}\n", text.value());
  return 0;
}

// A 64-bit global of the device module (the metering kernel's running total of GPU fuel,
// zev_fuel_used, in this build's module); nullopt when the module has none.
std::optional<std::uint64_t> read_device_global(const safe::CudaModule& module, const char* name) {
  CUdeviceptr ptr = 0;
  std::size_t bytes = 0;
  namespace driver = vorlin::driver;
  if (!driver::result::check(
          driver::sys::cuModuleGetGlobal_v2(&ptr, &bytes, module.module_handle(), name)) ||
      bytes != sizeof(std::uint64_t)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  if (!driver::result::check(driver::sys::cuMemcpyDtoH_v2(&value, ptr, sizeof value))) {
    return std::nullopt;
  }
  return value;
}

// What the module handed to save_solution: the last solution saved, if any.
struct SavedSolution {
  std::optional<vs::Solution> solution;
  std::uint64_t calls = 0;
};

struct RunOptions {
  std::string module_path;
  std::string device_module;
  std::string seed;
  std::string track;
  std::optional<std::int64_t> fuel;
  std::optional<std::string> hyperparameters;
  std::optional<std::string> solution_out;
  bool json = false;
};

int run_command(const RunOptions& o) {
  const vs::Seed instance_seed = parse_seed(o.seed);
  const vs::Track instance_track = parse_track(o.track);
  LoadedModule module(o.module_path);
  Device device(o.device_module);
  std::optional<vs::Challenge> challenge = generate_instance(device, instance_seed, instance_track);
  if (!challenge) return kHostFailure;
  if (o.fuel) module.set_fuel_remaining(*o.fuel);
  SavedSolution saved;
  zev::SaveSolution save{&saved, [](void* context, const zev::Solution& s) -> zev::Result<void> {
                           auto& into = *static_cast<SavedSolution*>(context);
                           into.solution = s;
                           ++into.calls;
                           return zev::Result<void>::success();
                         }};
  zev::Hyperparameters text;
  if (o.hyperparameters) text.emplace(*o.hyperparameters);
  fmt::print(stderr, "zev-host: calling entry_point ...\n");
  const auto start = Clock::now();
  // The module takes over the handles of the device module and of a metered stream.
  zev::Result<void> result =
      module.entry_point(*challenge, save, std::move(text), device.module,
                         device.context->fuel_check_stream(), zev::HostInfo{});
  const double call_ms = ms_since(start);
  // The counters as the module left them, before the judging below runs any device work.
  const Counters c = module.counters();
  // GPU fuel that the metering steps handed to the device module during the call (generation
  // ran on an unmetered stream, so all of it is the module's).
  const std::optional<std::uint64_t> gpu_fuel = read_device_global(*device.module, "zev_fuel_used");
  fmt::print(stderr, "zev-host: entry_point returned in {:.1f} ms\n", call_ms);

  // Judge what was saved, with this tool's own challenge library, on an unmetered stream.
  std::optional<zev::Result<float>> judged;
  if (saved.solution) {
    fmt::print(stderr, "zev-host: evaluating the saved solution ...\n");
    judged.emplace(challenge->evaluate_average_distance(*saved.solution, device.module,
                                                        device.context->default_stream()));
  }
  // The saved solution's external form, for evaluate --solution-file; a failure to write it is
  // reported after the run's report, which it does not change.
  std::optional<std::string> write_failure;
  if (saved.solution && o.solution_out) {
    try {
      auto external = vs::write_solution(*saved.solution);
      if (!external) throw std::runtime_error(std::string(external.error().message()));
      write_text_file(*o.solution_out, external.value() + "\n");
    } catch (const std::exception& e) {
      write_failure = e.what();
    }
  }

  if (o.json) {
    nlohmann::json report = {{"module", o.module_path},
                             {"track", vs::to_string(instance_track)},
                             {"seed", seed_hex(instance_seed)},
                             {"counters", counters_json(c)}};
    report["result"] = result.ok()
                           ? nlohmann::json{{"ok", true}}
                           : nlohmann::json{{"ok", false}, {"error", result.error().message()}};
    nlohmann::json solution = {{"saved", saved.solution.has_value()}};
    if (saved.solution) {
      solution["indexes"] = saved.solution->indexes.size();
      solution["save_calls"] = saved.calls;
      if (judged->ok())
        solution["average_distance"] = judged->value();
      else
        solution["error"] = judged->error().message();
      if (o.solution_out && !write_failure) solution["file"] = *o.solution_out;
    }
    report["solution"] = solution;
    report["gpu_fuel_metered"] = gpu_fuel ? nlohmann::json(*gpu_fuel) : nlohmann::json(nullptr);
    fmt::print("{}\n", report.dump(2));
  } else {
    fmt::print("module: {}\n", o.module_path);
    fmt::print("instance: {}\n", vs::to_string(instance_track));
    if (result.ok())
      fmt::print("result: success\n");
    else
      fmt::print("result: error: {}\n", result.error().message());
    if (!saved.solution) {
      fmt::print("solution: none saved\n");
    } else {
      fmt::print(
          "solution: saved ({} indexes{})\n", saved.solution->indexes.size(),
          o.solution_out && !write_failure ? ", written to " + *o.solution_out : std::string());
      if (judged->ok())
        fmt::print("average distance: {}\n", judged->value());
      else
        fmt::print("evaluation: error: {}\n", judged->error().message());
    }
    if (gpu_fuel) {
      fmt::print(
          "GPU fuel metered: {} (handed to finalize_kernel during the call; charges after "
          "the last metered launch stay in __vorlin_fuel_used)\n",
          *gpu_fuel);
    }
    print_counters(c);
  }
  if (write_failure) {
    fmt::print(stderr, "zev-host: --solution-out: {}\n", *write_failure);
    return kHostFailure;
  }
  if (!result.ok()) return kOperationError;
  if (judged && !judged->ok()) return kSolutionRefused;
  return 0;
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
  RunOptions o;
  o.module_path = ZEV_DEFAULT_MODULE;
  o.device_module = ZEV_DEFAULT_DEVICE_MODULE;
  o.seed = kDefaultSeed;
  o.track = kDefaultTrack;

  auto instance_options = [&](CLI::App* cmd) {
    cmd->add_option("--seed", o.seed, "seed of the instance: 64 hexadecimal digits, byte 0 first")
        ->capture_default_str();
    cmd->add_option("--track", o.track, "track of the instance, key=value pairs")
        ->capture_default_str();
    cmd->add_option("--device-module", o.device_module, "device module holding the kernels")
        ->capture_default_str();
  };

  auto* run = app.add_subcommand(
      "run",
      "call entry_point once, evaluate the solution it saved, report the result and counters");
  run->add_option("--module", o.module_path, "path of the module")->capture_default_str();
  run->add_option("--fuel", o.fuel, "fuel budget to set in __fuel_remaining before the call");
  run->add_option("--hyperparameters", o.hyperparameters, "hyperparameter text (a JSON object)");
  run->add_option("--solution-out", o.solution_out,
                  "write the saved solution's external form to this file");
  run->add_flag("--json", o.json, "print the report as JSON");
  instance_options(run);

  auto* help = app.add_subcommand(
      "help", "print the module's help text (this tool's own usage is zev-host --help)");
  bool show_counters = false;
  help->add_option("--module", o.module_path, "path of the module")->capture_default_str();
  help->add_flag("--counters", show_counters, "also report the counters after the call");

  auto* generate = app.add_subcommand(
      "generate", "generate an instance and summarise it; with --out, write it as .fvecs files");
  std::optional<std::string> out_dir;
  instance_options(generate);
  generate->add_option("--out", out_dir,
                       "directory for database.fvecs, queries.fvecs and instance.json");
  generate->add_flag("--json", o.json, "print the summary as JSON");

  auto* evaluate = app.add_subcommand("evaluate", "evaluate a solution against an instance");
  std::optional<std::string> solution_text;
  std::optional<std::string> solution_file;
  instance_options(evaluate);
  auto* solution_opt =
      evaluate->add_option("--solution", solution_text, "the solution in its external form");
  auto* solution_file_opt =
      evaluate->add_option("--solution-file", solution_file,
                           "file holding the solution's external form ('-': standard input)");
  solution_opt->excludes(solution_file_opt);
  evaluate->add_flag("--json", o.json, "print the result as JSON");

  auto* encode = app.add_subcommand("encode-solution",
                                    "print the external form of a solution given its indexes");
  std::vector<std::string> index_arguments;
  std::optional<std::string> index_file;
  encode->add_option("indexes", index_arguments,
                     "database index chosen for each query, in query order");
  encode->add_option("--from", index_file,
                     "read the indexes from this file instead, one decimal number a line, or the "
                     "top-1 answers of an .ivecs file ('-': standard input)");

  // A usage error (unknown option, missing value, options that exclude each other) is bad input
  // like any other: the parser's message, then status 1. --help prints the usage, status 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kHostFailure;
  }

  if (*encode) return encode_command(index_arguments, index_file);
  if (*generate) {
    return in_child(
        [&] { return generate_command(o.device_module, o.seed, o.track, o.json, out_dir); });
  }
  if (*evaluate) {
    if (!solution_text && !solution_file) {
      fmt::print(stderr, "zev-host: evaluate needs --solution TEXT or --solution-file PATH\n");
      return kHostFailure;
    }
    // The solution is read (standard input included) before the child starts its device work.
    vs::Solution solution;
    try {
      solution = solution_text ? parse_solution_text(*solution_text, "--solution")
                               : parse_solution_text(read_all(*solution_file, "--solution-file"),
                                                     "--solution-file " + *solution_file);
    } catch (const std::exception& e) {
      fmt::print(stderr, "zev-host: {}\n", e.what());
      return kHostFailure;
    }
    return in_child(
        [&] { return evaluate_command(o.device_module, o.seed, o.track, solution, o.json); });
  }
  if (*run) return in_child([&] { return run_command(o); });
  return in_child([&]() -> int {
    LoadedModule module(o.module_path);
    module.help();
    if (show_counters) print_counters(module.counters());
    return 0;
  });
}
