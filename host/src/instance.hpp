// What the commands that do device work share: reading the instance options, device 0 with the
// device module, generating an instance, reading vectors back, and the counters as a report value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tool.hpp"
#include "vector_search/mod.hpp"
#include "zev/host/module.hpp"

namespace zev::tool {

namespace vs = zev::challenges::vector_search;
namespace safe = vorlin::driver::safe;

// The 32-byte seed from 64 hexadecimal digits (two per byte, byte 0 first), or from a decimal
// number N from 0 to 2^64 - 1: bytes 0..7 are N little-endian, bytes 8..31 are zero (so that
// "17" and "1100000000000000000000000000000000000000000000000000000000000000" are one seed).
vs::Seed parse_seed(const std::string& text);
std::string seed_hex(const vs::Seed& seed);
// The track reader's text; a track without queries is refused here (it has no instance).
vs::Track parse_track(const std::string& text);
// A fuel budget (of --fuel or --gpu-fuel): a decimal number from 0 to 2^63 - 1.
std::int64_t parse_fuel(const std::string& text, const char* option = "--fuel");
// A file the user named: a name without a slash is the file of that name in the current folder,
// never a library found on the loader's search path.
std::string named_file(const std::string& option, const std::string& path);

// The instance that --seed and --track name. read_instance also puts "seed" (64 hexadecimal
// digits), "seed_input" (the text given) and "track" into the report, in that order.
struct InstanceChoice {
  vs::Seed seed;
  vs::Track track;
};
InstanceChoice read_instance(const Options& options, Report& report);

// The instance options of run, generate and evaluate.
void add_instance_options(CLI::App& command, Options& options);
void add_json_option(CLI::App& command, Options& options, const char* what);
void add_timeout_option(CLI::App& command, Options& options);

// Device 0 with the device module loaded: the file the user named, or else the form that fits
// the driver the device layer opened.
struct Device {
  std::shared_ptr<safe::CudaContext> context;
  std::shared_ptr<safe::CudaModule> module;
  explicit Device(const std::string& user_path);
  // Which device the work ran on, for a report: the ordinal, the device's name and UUID
  // ("GPU-..."; null when the driver does not tell), and CUDA_VISIBLE_DEVICES as this process
  // got it (null when unset), which decides what ordinal 0 is.
  Json describe() const;
};

// Generates the instance, with progress on standard error; throws when generation fails (a
// failure on the device, the host's side).
vs::Challenge generate_instance(const Device& device, const vs::Seed& seed, const vs::Track& track);

// Reads a vector buffer back from the device a few thousand vectors at a time and hands each
// chunk (whole vectors) to `consume`.
void read_back_in_chunks(const safe::CudaSlice<float>& buffer, std::uint32_t dims,
                         const std::string& what,
                         const std::function<void(std::span<const float>)>& consume);

// Every counter a module exports, by its exported name (null for the device layer's counters
// that a module lacks).
Json counters_json(const zev::host::Counters& counters);

// The report's fuel, memory and signature from a module's counters (counters_json) after its
// call, or at its exit: "fuel" gets "used" (its "budget" less the counter) and "remaining";
// "memory" is {"peak", "total", "current"}; "signature" the runtime signature.
void report_counters(Json& report, const Json& counters);

// The folder of an --out option, made when missing and held for this writer alone: a second
// writer into the same folder is refused while the first one runs (the lock ends with the
// process, however it ends). `what` names what is written, for that refusal.
class OutputFolder {
 public:
  OutputFolder(const std::string& dir, const char* what);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  std::filesystem::path operator/(const char* name) const { return path_ / name; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

// After a failure: when no NVIDIA driver can be loaded at all, says so and how to use this
// build's emulator instead.
void explain_missing_driver();

}  // namespace zev::tool
