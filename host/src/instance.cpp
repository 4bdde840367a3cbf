/*
 * Does the shared work of commands that need an instance: it turns option text into a seed, track
 * and fuel budget, opens device 0 with a fitting module, generates the instance there and copies
 * vectors back in chunks. Refused option text throws InputError, while failed device calls throw
 * runtime_error with the step that failed. It also shapes a module's counters into report values,
 * and keeps an output folder locked for as long as its OutputFolder object lives.
 */
#include "instance.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <limits>

#include "driver/sys.hpp"
#include "tool_paths.hpp"
#include "zev/host/device_module.hpp"

namespace zev::tool {
namespace {

constexpr const char* kDefaultSeed =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kDefaultTrack = "num_queries=10";
// Vectors read back from the device at a time: the host memory that generate --out needs, about
// twice this many vectors of 1000 bytes, whatever the size of the instance.
constexpr std::uint64_t kChunkVectors = 4096;

// The result is taken by value so that its content can be moved out to the caller; a failure
// becomes an exception whose text starts with `what`.
template <class T>
T device_value(vorlin::driver::result::Result<T> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error().to_string());
  return std::move(result).value();
}

void device_check(vorlin::driver::result::Result<void> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error().to_string());
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

vs::Seed parse_seed(const std::string& text) {
  vs::Seed seed{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Length picks the form: 64 characters are read only as hexadecimal, even if all are decimal
  // digits. When one of them is not a hexadecimal digit, the decimal branch is not tried and the
  // error at the end is thrown.
  if (text.size() == 2 * seed.size()) {
    bool ok = true;
    for (std::size_t i = 0; ok && i < seed.size(); ++i) {
      const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      // For "1f", hi is 1 and lo is 15, so the byte is 1 * 16 + 15 = 31. A bad digit stores a
      // meaningless byte, but `ok` then ends the loop and the seed is not returned.
      seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (ok) return seed;
  } else if (!text.empty() &&
             std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A decimal number: its 8 bytes, least significant first, then 24 zero bytes.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
      // For 258, which is 0x102, seed[0] becomes 2 and seed[1] becomes 1. The shifts fix the byte
      // order whatever the machine's own is.
      for (std::size_t i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(value >> (8 * i));
      return seed;
    }
  }
  throw InputError("invalid seed '" + text +
                   "': expected a decimal number from 0 to 18446744073709551615 or 64 "
                   "hexadecimal digits");
}

std::string seed_hex(const vs::Seed& seed) {
  std::string out;
  // The two-digit padding keeps leading zeros, so the text has a fixed length and parse_seed turns
  // it back into the same seed.
  for (std::uint8_t b : seed) out += fmt::format("{:02x}", b);
  return out;
}

vs::Track parse_track(const std::string& text) {
  auto track = vs::parse_track(text);
  if (!track) throw InputError(std::string(track.error().message()));
  if (track.value().num_queries == 0) {
    throw InputError("invalid track '" + text +
                     "': num_queries must be at least 1 (an instance without queries has no "
                     "vectors to generate)");
  }
  return track.value();
}

std::int64_t parse_fuel(const std::string& text, const char* option) {
  std::int64_t value = 0;
  // from_chars accepts a leading minus for a signed type, so this digit test is what refuses "-5".
  // The range check is left to from_chars, which fails on 9223372036854775808.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || error != std::errc() || end != text.data() + text.size()) {
    throw InputError(fmt::format("{} '{}': expected a decimal number from 0 to {}", option, text,
                                 std::numeric_limits<std::int64_t>::max()));
  }
  return value;
}

std::string named_file(const std::string& option, const std::string& path) {
  if (path.empty()) throw InputError(option + " needs a file name");
  return path.find('/') == std::string::npos ? "./" + path : path;
}

InstanceChoice read_instance(const Options& o, Report& report) {
  // Both texts are parsed before the report is touched, the seed first, so a refused seed or track
  // adds none of these keys.
  InstanceChoice choice{parse_seed(o.seed), parse_track(o.track)};
  report["seed"] = seed_hex(choice.seed);
  report["seed_input"] = o.seed;
  report["track"] = vs::to_string(choice.track);
  return choice;
}

void add_instance_options(CLI::App& cmd, Options& o) {
  // The defaults must be assigned before the options are added, because capture_default_str
  // records the value held at that moment for the help text.
  o.seed = kDefaultSeed;
  o.track = kDefaultTrack;
  cmd.add_option("--seed", o.seed,
                 "seed of the instance: a decimal number from 0 to 2^64 - 1 (its 8 bytes, least "
                 "significant first, then 24 zero bytes) or 64 hexadecimal digits, byte 0 first")
      ->capture_default_str();
  cmd.add_option("--track", o.track, "track of the instance, key=value pairs")
      ->capture_default_str();
  cmd.add_option("--device-module", o.device_module,
                 "device module holding the kernels (default: this build's form for the loaded "
                 "driver, the CPU library on the emulator, the GPU image otherwise)");
}

void add_json_option(CLI::App& cmd, Options& o, const char* what) {
  cmd.add_flag("--json", o.json, std::string("print the ") + what + " as one JSON document");
}

void add_timeout_option(CLI::App& cmd, Options& o) {
  cmd.add_option("--timeout", o.timeout_seconds,
                 "end the work (and everything it started) after this many seconds")
      ->check(CLI::PositiveNumber);
}

Device::Device(const std::string& user_path) {
  const std::string named = user_path.empty() ? "" : named_file("--device-module", user_path);
  context = device_value(safe::CudaContext::create(0), "cannot open device 0");
  // The probe uses the device layer's own library handle, so the module form is chosen for the
  // driver that will load it.
  const zev::host::DriverKind driver = zev::host::driver_kind(vorlin::driver::sys::culib().handle);
  const std::string path = zev::host::choose_device_module(
      driver, {default_paths().device_module, default_paths().gpu_module}, named);
  fmt::print(stderr, "zev-host: device module {} ({})\n", path,
             named.empty() ? std::string("the form for the ") + zev::host::to_string(driver)
                           : std::string("given"));
  module = device_value(context->load_module(safe::Ptx::from_file(path)),
                        "cannot load the device module " + path);
}

Json Device::describe() const {
  Json name = nullptr, uuid = nullptr;
  if (auto n = context->name()) name = n.value();
  if (auto id = context->uuid()) {
    std::string text = "GPU-";
    for (std::size_t i = 0; i < id.value().size(); ++i) {
      // Dashes before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12, the usual UUID form.
      if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
      text += fmt::format("{:02x}", id.value()[i]);
    }
    uuid = text;
  }
  const char* visible = std::getenv("CUDA_VISIBLE_DEVICES");
  return Json{{"ordinal", context->device_ordinal()},
              {"name", name},
              {"uuid", uuid},
              {"visible_devices", visible ? Json(visible) : Json(nullptr)}};
}

vs::Challenge generate_instance(const Device& device, const vs::Seed& seed,
                                const vs::Track& track) {
  fmt::print(stderr, "zev-host: generating an instance ({}) on device 0 ...\n",
             vs::to_string(track));
  const auto start = Clock::now();
  auto challenge = vs::Challenge::generate_instance(seed, track, device.module,
                                                    device.context->default_stream());
  if (!challenge) {
    throw std::runtime_error("generation failed: " + std::string(challenge.error().message()));
  }
  fmt::print(stderr, "zev-host: instance ready in {:.1f} ms\n", ms_since(start));
  return std::move(challenge).value();
}

void read_back_in_chunks(const safe::CudaSlice<float>& buffer, std::uint32_t dims,
                         const std::string& what,
                         const std::function<void(std::span<const float>)>& consume) {
  // Work queued on the buffer's stream may still be writing to it, so it has to finish before the
  // first copy.
  device_check(buffer.stream()->synchronize(), "cannot wait for the device");
  // The copy call acts in the calling thread's current context, so the buffer's own context is
  // made current first.
  device_check(buffer.stream()->context()->bind_to_thread(), "cannot use device 0");
  const std::uint64_t total = buffer.len();
  // A multiple of `dims` keeps vectors whole: with 250 dimensions a chunk is 4096 * 250 =
  // 1,024,000 floats, about 4 MB. `dims` must be above 0, since this is also the step of the loop.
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
        "cannot read the " + what + " back");
    // The span points into `chunk`, which the next round overwrites, so `consume` must use or copy
    // the values before it returns. An empty buffer leads to no call.
    consume(std::span<const float>(chunk.data(), count));
    // With 1,024,000 of 4,096,000 floats read, 10 * 1,024,000 / 4,096,000 is 2 after truncation,
    // printed as 20%. A chunk that passes several tenths prints only the last of them.
    const int tenth = static_cast<int>(10 * (offset + count) / total);
    if (report && tenth > reported) {
      reported = tenth;
      fmt::print(stderr, "zev-host: {}: {}% read back\n", what, 10 * tenth);
    }
  }
}

Json counters_json(const zev::host::Counters& c) {
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"__fuel_remaining", c.fuel_remaining},
              {"__runtime_signature", c.runtime_signature},
              {"__curr_memory_usage", c.curr_memory_usage},
              {"__total_memory_usage", c.total_memory_usage},
              {"__max_memory_usage", c.max_memory_usage},
              {"__vorlin_fuel_used", opt(c.vorlin_fuel_used)},
              {"__vorlin_runtime_signature", opt(c.vorlin_runtime_signature)},
              {"__vorlin_host_memory_used", opt(c.vorlin_host_memory_used)},
              {"__vorlin_device_memory_used", opt(c.vorlin_device_memory_used)}};
}

void report_counters(Json& report, const Json& counters) {
  // A report without "fuel" gains the key here with a null value; the write to "used" below then
  // makes it an object.
  Json& fuel = report["fuel"];
  const Json& remaining = counters["__fuel_remaining"];
  if (fuel.contains("budget") && fuel["budget"].is_number_integer() &&
      remaining.is_number_integer()) {
    // Both are 64-bit signed values; their difference is taken wide enough for any pair (a
    // budget spent leaves the counter below 0, so what was used passes the budget).
    const __int128 used =
        static_cast<__int128>(fuel["budget"].get<std::int64_t>()) - remaining.get<std::int64_t>();
    // A budget of 1000 and a counter of -20 give 1020 used. The widest gap, from 2^63 - 1 down to
    // -2^63, is 2^64 - 1 and still fits the unsigned form. A counter above the budget gives a
    // negative number, kept as signed.
    fuel["used"] =
        used >= 0 ? Json(static_cast<std::uint64_t>(used)) : Json(static_cast<std::int64_t>(used));
  } else {
    fuel["used"] = nullptr;
  }
  fuel["remaining"] = remaining;
  report["memory"] = Json{{"peak", counters["__max_memory_usage"]},
                          {"total", counters["__total_memory_usage"]},
                          {"current", counters["__curr_memory_usage"]}};
  report["signature"] = counters["__runtime_signature"];
}

OutputFolder::OutputFolder(const std::string& dir, const char* what) : path_(dir) {
  if (dir.empty()) throw InputError("--out needs a directory name");
  std::error_code ec;
  // An error in these two queries does not throw and is not reported here; create_directories sets
  // `ec` anew, and its result is the one checked.
  if (std::filesystem::exists(path_, ec) && !std::filesystem::is_directory(path_, ec)) {
    throw InputError("--out " + dir + ": exists and is not a directory");
  }
  std::filesystem::create_directories(path_, ec);
  if (ec) throw InputError("--out " + dir + ": cannot create the directory: " + ec.message());
  const std::string lock = (path_ / ".zev-host.lock").string();
  // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC closes the descriptor
  // on exec, so a program started that way does not keep the lock held after this one ends.
  lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock_ < 0) {
    throw InputError("--out " + dir + ": cannot open " + lock + ": " + std::strerror(errno));
  }
  // LOCK_NB makes a held lock fail at once instead of waiting for the other writer to finish.
  if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    throw InputError("--out " + dir + ": another zev-host is writing " + what +
                     " into this directory");
  }
}

OutputFolder::~OutputFolder() {
  // The lock belongs to the open file, so closing it releases the folder. The lock file itself
  // stays behind, and a later run opens it again.
  if (lock_ >= 0) ::close(lock_);
}

void explain_missing_driver() {
  for (const char* name : {"libcuda.so.1", "libcuda.so"}) {
    // Loading is only a test, so the handle is closed at once. If either name loads, the failure
    // had another cause and nothing is printed.
    if (void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(handle);
      return;
    }
  }
  fmt::print(stderr,
             "zev-host: no NVIDIA driver was found (libcuda.so.1 is not on the loader's "
             "search path), so there is no device to run on.\n");
  if (default_paths().emulator.empty()) return;
  fmt::print(stderr,
             "zev-host: to run on this build's emulator instead, put it on the search path:\n"
             "  LD_LIBRARY_PATH={} zev-host ...\n"
             "or use bash scripts/run.sh, which does that for zev-host run.\n",
             default_paths().emulator);
}

}  // namespace zev::tool
