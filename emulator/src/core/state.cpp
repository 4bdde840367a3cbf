// The emulator's state, its configuration from the environment, the entry hook with the fault
// plan, and the checker's report.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/emulator.hpp"
#include "vorlin/cuda_status.hpp"

namespace zev_emu {

namespace {

// ----- entries and faults -----

struct Registry {
  // Guards `entries` and `rules`. When State::mu is also held it is taken first, as in
  // configure(), which reaches install_rules with it locked. Code holding this mutex must
  // therefore not lock State::mu or call state().
  std::mutex mu;
  std::unordered_map<std::string, Entry*> entries;
  std::vector<FaultRule> rules;
  std::atomic<bool> has_rules{false};
};

Registry& registry() {
  // Created on first use, so an Entry built during static initialisation finds it, and never
  // deleted, so calls made while the process exits still can.
  static Registry* r = new Registry;
  return *r;
}

void install_rules(std::vector<FaultRule> rules) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.rules = std::move(rules);
  // Stored after the rules are in place. The release pairs with the acquire load in Entry::enter,
  // which skips the mutex when this is false; the rules themselves are only read under the mutex.
  r.has_rules.store(!r.rules.empty(), std::memory_order_release);
}

std::string trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool parse_u64(const std::string& text, uint64_t& out) {
  // Nineteen digits at most reach 9999999999999999999, below 2^64, so the loop cannot overflow.
  // Some 20-digit values that would fit are refused too, and leading zeros count towards the
  // limit.
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Written only on success; parse_status, parse_bytes and the settings rely on a refused text
  // leaving their target alone.
  out = value;
  return true;
}

bool parse_status(const std::string& text, int& out) {
  uint64_t value = 0;
  if (parse_u64(text, value)) {
    // Zero is refused because Entry::enter returns 0 for "no fault"; the upper bound keeps the
    // value within an int. A number need not appear in the status table.
    if (value == 0 || value > 0x7fffffff) return false;
    out = static_cast<int>(value);
    return true;
  }
  for (const auto& s : vorlin::status::kDriverStatuses) {
    if (s.code != 0 && text == s.name) {
      out = s.code;
      return true;
    }
  }
  return false;
}

bool parse_flag(const std::string& text, bool& out) {
  if (text == "0") out = false;
  else if (text == "1") out = true;
  else return false;
  return true;
}

[[noreturn]] void bad_setting(const char* name, const std::string& value, const std::string& why) {
  std::fprintf(stderr, "zev emulator: %s=\"%s\" is not valid: %s\n", name, value.c_str(),
               why.c_str());
  // abort runs no exit handlers or static destructors, which matters because the state is still
  // half built when a setting is refused.
  std::abort();
}

void write_report_at_exit();

// Every setting, by the name of its environment variable: read at first use (a malformed value
// ends the process), and, where `at_run_time`, changed later by zevEmuConfigure (a malformed
// value is refused). `apply` parses and sets the value; false, with nothing changed, when it is
// malformed.
struct Setting {
  const char* name;
  const char* expected;  // what a valid value is, for the message
  // False for the counts that are consumed once: make_state builds the devices from one, and
  // run_kernel sizes its thread pool from the other on the first launch.
  bool at_run_time;
  // make_state calls this before the state is published, configure() with State::mu held. An
  // implementation must therefore neither call state() nor lock that mutex: either would deadlock.
  bool (*apply)(State& s, const std::string& value);
};

// A variable that is set but empty still goes through `apply`: the numbers and the flag refuse it,
// which ends the process, while an empty fault plan installs no rules and an empty report name
// turns the report off.
const Setting kSettings[] = {
    {"ZEV_EMULATOR_DEVICES", "0 to 16", false,
     [](State& s, const std::string& v) {
       uint64_t n = 0;
       if (!parse_u64(trim(v), n) || n > 16) return false;
       s.device_count = static_cast<int>(n);
       return true;
     }},
    {"ZEV_EMULATOR_MEMORY_POOLS", "0 or 1", true,
     [](State& s, const std::string& v) { return parse_flag(trim(v), s.memory_pools); }},
    {"ZEV_EMULATOR_CAPACITY", "bytes", true,
     [](State& s, const std::string& v) { return parse_bytes(trim(v), s.capacity); }},
    {"ZEV_EMULATOR_THREADS", "1 to 256", false,
     [](State& s, const std::string& v) {
       uint64_t n = 0;
       if (!parse_u64(trim(v), n) || n < 1 || n > 256) return false;
       s.pool_threads = static_cast<unsigned>(n);
       return true;
     }},
    {"ZEV_EMULATOR_FAULTS", "a fault plan", true,
     [](State&, const std::string& v) {
       // Parsed into a local list because parse_fault_plan clears its output and may leave it half
       // filled; the rules in force are replaced only once the whole plan is valid.
       std::vector<FaultRule> rules;
       std::string error;
       if (!parse_fault_plan(v, rules, error)) return false;
       install_rules(std::move(rules));
       return true;
     }},
    {"ZEV_EMULATOR_REPORT", "a file name or -", false,
     [](State& s, const std::string& v) {
       // Taken as it is, without trimming or a trial open; a path that cannot be written shows up
       // only at exit.
       s.report_path = v;
       return true;
     }},
};

// The text form of a device's UUID, as the driver's tools print it and CUDA_VISIBLE_DEVICES
// accepts it: "GPU-" and the 16 bytes in hex, grouped 8-4-4-4-12.
std::string uuid_text(int physical) {
  const CUuuid uuid = device_uuid_bytes(physical);
  std::string text = "GPU-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char hex[3];
    // The cast stops a negative char from being sign-extended, which would print more than the two
    // digits that `hex` has room for.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(uuid.bytes[i]));
    text += hex;
  }
  return text;
}

// The devices a process sees, as the driver reads CUDA_VISIBLE_DEVICES: unset, all of them in
// order; otherwise the comma-separated list, each entry an ordinal among all devices or a UUID
// ("GPU-...", a unique leading part of one is enough), in the order given. The list ends at the
// first entry that names no device, or one already named; an empty list shows none.
std::vector<int> visible_devices(int made, const char* list) {
  // The position in the result becomes the ordinal the process uses. With four devices, "2,0,2,1"
  // gives {2, 0}: the repeated 2 ends the list, and 1 is never looked at.
  std::vector<int> visible;
  if (list == nullptr) {
    for (int i = 0; i < made; ++i) visible.push_back(i);
    return visible;
  }
  const std::string text = list;
  size_t begin = 0;
  // `<=` lets an empty text go round once: its single empty item names no device and ends the
  // list. After the last item `begin` is size + 1, which stops the loop.
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    const std::string item = trim(text.substr(begin, end - begin));
    int device = -1;
    uint64_t ordinal = 0;
    if (parse_u64(item, ordinal)) {
      // Compared as 64 bits before the cast, so a huge number cannot wrap round to a valid
      // ordinal.
      if (ordinal < static_cast<uint64_t>(made)) device = static_cast<int>(ordinal);
    } else if (item.size() > 4 && item.compare(0, 4, "GPU-") == 0) {
      for (int i = 0; i < made; ++i) {
        // The UUIDs differ only in their last four bytes. A leading part that stops before those
        // matches every device, so it names one only when a single device is made. An item longer
        // than the full text never matches.
        if (uuid_text(i).compare(0, item.size(), item) != 0) continue;
        if (device >= 0) {  // a leading part that two devices share names neither
          device = -1;
          break;
        }
        device = i;
      }
    }
    if (device < 0 || std::find(visible.begin(), visible.end(), device) != visible.end()) break;
    visible.push_back(device);
    begin = end + 1;
  }
  return visible;
}

// Runs inside the call_once of state(), while g_state is still null, so everything called from
// here has to work on the pointer `s`. No lock is needed because no other thread can see the
// object yet.
State* make_state() {
  auto* s = new State;
  s->capacity = 16ull << 30;
  // hardware_concurrency may return 0 when the count is unknown, and the outer max turns that into
  // 1. A host with 128 threads gets 64; ZEV_EMULATOR_THREADS, applied below, may go up to 256.
  s->pool_threads = std::max(1u, std::min(64u, std::thread::hardware_concurrency()));
  for (const Setting& setting : kSettings) {
    const char* v = std::getenv(setting.name);
    if (!v || setting.apply(*s, v)) continue;
    std::string why = setting.expected;
    if (std::string(setting.name) == "ZEV_EMULATOR_FAULTS") {  // say what is wrong with the plan
      // `apply` reports only success or failure, so the plan is parsed a second time to get its
      // message, which replaces the general text in `why`.
      std::vector<FaultRule> rules;
      parse_fault_plan(v, rules, why);
    }
    bad_setting(setting.name, v, why);
  }
  // Has to follow the settings loop, which may change device_count.
  const std::vector<int> visible =
      visible_devices(s->device_count, std::getenv("CUDA_VISIBLE_DEVICES"));
  for (size_t i = 0; i < visible.size(); ++i) {
    // Each Device has its own heap block because s->contexts keeps a pointer to the `ctx` inside
    // it, which must stay valid as the vector grows.
    auto device = std::make_unique<Device>();
    device->ordinal = static_cast<int>(i);
    // With CUDA_VISIBLE_DEVICES "2,0", ordinal 0 is physical device 2 and ordinal 1 is physical
    // device 0.
    device->physical = visible[i];
    device->ctx.device = static_cast<int>(i);
    device->ctx.handle = reinterpret_cast<CUcontext>(new_handle(*s, Kind::context));
    device->ctx.id = s->next_context_id++;
    s->contexts[reinterpret_cast<uintptr_t>(device->ctx.handle)] = &device->ctx;
    s->devices.push_back(std::move(device));
  }
  // Exit handlers run in reverse order of registration, so cleanup registered before the state was
  // made runs after the report, and what it would free is still listed as leaked.
  std::atexit(write_report_at_exit);
  return s;
}

// Never freed: the detached stream workers hold a pointer to it for as long as they run.
State* g_state = nullptr;
std::once_flag g_state_once;

void write_report_at_exit() {
  State& s = *g_state;
  std::string path, text;
  {
    // The text is built under the lock, so it is one consistent picture; the file is written after
    // unlocking, so slow output does not hold up the stream workers.
    std::lock_guard lock(s.mu);
    path = s.report_path;
    if (path.empty()) return;
    text = leak_report(s);
  }
  FILE* out = path == "-" ? stderr : std::fopen(path.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "zev emulator: cannot write the report to %s\n", path.c_str());
    return;
  }
  std::fputs(text.c_str(), out);
  if (out != stderr) std::fclose(out);
}

}  // namespace

CUuuid device_uuid_bytes(int physical) {
  static constexpr char kPrefix[12] = {'z', 'e', 'v', '-', 'e', 'm', 'u', 'l', 'a', 't', 'o', 'r'};
  CUuuid uuid{};
  std::memcpy(uuid.bytes, kPrefix, sizeof kPrefix);
  // The physical number fills the last four bytes, highest byte first: 258 (0x0102) gives 0, 0, 1,
  // 2.
  for (int i = 0; i < 4; ++i) {
    uuid.bytes[12 + i] = static_cast<char>((static_cast<unsigned>(physical) >> (8 * (3 - i))) & 0xff);
  }
  return uuid;
}

State& state() {
  std::call_once(g_state_once, [] { g_state = make_state(); });
  return *g_state;
}

Entry::Entry(const char* name) : name_(name) {
  // Must come before the lock below: building the state may call install_rules, which locks the
  // same non-recursive mutex.
  state();  // reads the configuration, the fault plan included
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.entries[name_] = this;
}

// Returns 0 when the call should go on, or the status the fault plan wants it to fail with.
int Entry::enter() {
  calls_.fetch_add(1, std::memory_order_relaxed);
  // Points into this Entry's own string and stays set after the call returns, until the thread
  // enters another entry.
  current_entry_name() = name_.c_str();
  Registry& r = registry();
  if (!r.has_rules.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(r.mu);
  int status = 0;
  for (FaultRule& rule : r.rules) {
    if (rule.entry != name_) continue;
    // Every rule for this entry counts the call, even when an earlier rule has already chosen the
    // status. With "f@1=2,f@2-3=5", call 1 gives 2, calls 2 and 3 give 5, and call 4 gives 0.
    // Where ranges overlap, the earlier rule in the plan wins.
    ++rule.seen;
    if (status == 0 && rule.seen >= rule.first && rule.seen <= rule.last) status = rule.status;
  }
  return status;
}

uint64_t call_count(const std::string& entry) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(entry);
  return it == r.entries.end() ? 0 : it->second->calls();
}

void reset_call_counts() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Clears the call counters only. The `seen` counts of the fault rules go on, so a plan does not
  // start over.
  for (auto& [name, entry] : r.entries) entry->reset();
}

bool parse_bytes(const std::string& text, uint64_t& out) {
  std::string digits = text;
  uint64_t scale = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': scale = 1ull << 10; break;
      case 'M': scale = 1ull << 20; break;
      case 'G': scale = 1ull << 30; break;
      default: break;
    }
    // A scale other than 1 means a suffix was recognised. "16G" becomes "16" times 2^30, or
    // 17179869184; "K" alone leaves no digits and is refused, as is a lower-case suffix.
    if (scale != 1) digits.pop_back();
  }
  uint64_t value = 0;
  // Dividing the limit tests for overflow before multiplying. With G the largest count is
  // 17179869183; one more would be exactly 2^64.
  if (!parse_u64(digits, value) || value > UINT64_MAX / scale) return false;
  out = value * scale;
  return true;
}

// entry@N=status, entry@N-M=status, entry@N+=status, entry@*=status; rules separated by commas.
bool parse_fault_plan(const std::string& text, std::vector<FaultRule>& rules, std::string& error) {
  rules.clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) {
      // An empty item is accepted only at the end of the text, so an empty plan and a trailing
      // comma are valid, while two commas in a row are an error.
      if (comma == text.size()) break;
      error = "empty rule";
      return false;
    }
    const size_t at = item.find('@');
    // Searched from the '@' on, so an '=' before it stays in the name and is refused by the name
    // check below.
    const size_t eq = item.find('=', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || eq == std::string::npos) {
      error = "rule \"" + item + "\" is not entry@calls=status";
      return false;
    }
    FaultRule rule;
    rule.entry = trim(item.substr(0, at));
    const std::string calls = trim(item.substr(at + 1, eq - at - 1));
    const std::string status = trim(item.substr(eq + 1));
    // Checks the spelling only. A rule for a name that no Entry has is accepted and never fires.
    const bool name_ok = !rule.entry.empty() &&
                         std::all_of(rule.entry.begin(), rule.entry.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                         });
    if (!name_ok) {
      error = "rule \"" + item + "\" does not name an entry";
      return false;
    }
    bool calls_ok = true;
    if (calls == "*") {
      rule.first = 1;
      rule.last = UINT64_MAX;
    } else if (!calls.empty() && calls.back() == '+') {
      calls_ok = parse_u64(calls.substr(0, calls.size() - 1), rule.first);
      rule.last = UINT64_MAX;
    } else if (size_t dash = calls.find('-'); dash != std::string::npos) {
      // Both ends are included: "2-4" covers calls 2, 3 and 4, and "4-2" is refused. Blanks around
      // the dash are refused as well, since parse_u64 takes digits only.
      calls_ok = parse_u64(calls.substr(0, dash), rule.first) &&
                 parse_u64(calls.substr(dash + 1), rule.last) && rule.last >= rule.first;
    } else {
      calls_ok = parse_u64(calls, rule.first);
      rule.last = rule.first;
    }
    // Entry::enter raises `seen` before comparing, so the first call is number 1 and a rule
    // starting at 0 would match nothing extra.
    if (!calls_ok || rule.first == 0) {
      error = "rule \"" + item + "\": calls are N, N-M, N+ or * (counted from 1)";
      return false;
    }
    if (!parse_status(status, rule.status)) {
      error = "rule \"" + item + "\": the status is a non-zero code or a CUresult name";
      return false;
    }
    rules.push_back(std::move(rule));
  }
  return true;
}

// Returns false for an unknown name, a setting fixed at start and a malformed value alike.
// Lowering the capacity below what is in use takes no memory back; allocate() just refuses more
// until enough is released.
bool configure(const std::string& name, const std::string& value) {
  for (const Setting& setting : kSettings) {
    if (!setting.at_run_time || name != setting.name) continue;
    State& s = state();
    std::lock_guard lock(s.mu);
    return setting.apply(s, value);  // a malformed value changes nothing
  }
  return false;
}

uintptr_t new_handle(State& s, Kind kind) {
  // The low four bits hold the kind and the rest a running number, so handles of different kinds
  // never coincide: number 5 with kind 2 gives 0x52. This needs every Kind to stay below 16.
  // Callers hold State::mu, except make_state.
  return (s.next_id++ << 4) | static_cast<uintptr_t>(kind);
}

CUcontext& current_context_handle() {
  // Static TLS: the emulator is opened with dlopen, and dynamic TLS confuses leak checkers.
  __attribute__((tls_model("initial-exec"))) static thread_local CUcontext current = nullptr;
  return current;
}

std::vector<CUcontext>& context_stack() {
  __attribute__((tls_model("initial-exec"))) static thread_local std::vector<CUcontext> stack;
  return stack;
}

const char*& current_entry_name() {
  __attribute__((tls_model("initial-exec"))) static thread_local const char* name = "";
  return name;
}

Context* context_of(State& s, CUcontext handle) {
  // The handle is only looked up, never dereferenced, so a stale or invented value gives null.
  auto it = s.contexts.find(reinterpret_cast<uintptr_t>(handle));
  return it == s.contexts.end() ? nullptr : it->second;
}

Context* active_context(State& s, CUresult* status) {
  Context* ctx = context_of(s, current_context_handle());
  // A primary context stays in the map while nobody retains it, so being found is not enough: it
  // needs a reference. A created context is usable until it is destroyed.
  const bool active = ctx && (ctx->primary ? ctx->retain > 0 : !ctx->destroyed);
  if (status) {
    *status = active                  ? CUDA_SUCCESS
              : ctx && ctx->destroyed ? CUDA_ERROR_CONTEXT_IS_DESTROYED
                                      : CUDA_ERROR_INVALID_CONTEXT;
  }
  return active ? ctx : nullptr;
}

Context* new_context(State& s, int device) {
  auto ctx = std::make_unique<Context>();
  ctx->device = device;
  ctx->primary = false;
  ctx->handle = reinterpret_cast<CUcontext>(new_handle(s, Kind::context));
  ctx->id = s.next_context_id++;
  s.contexts[reinterpret_cast<uintptr_t>(ctx->handle)] = ctx.get();
  // Moving the unique_ptr leaves the Context where it is, so the pointer stored in the map just
  // above stays valid. The new context is not made current here.
  s.created_contexts.push_back(std::move(ctx));
  return s.created_contexts.back().get();
}

namespace {
std::string hex(uintptr_t value);
}  // namespace

// Takes away everything that belongs to `ctx` but keeps the Context itself, which must outlive its
// stream workers because they still use it as they leave. Removed modules are handed to the caller
// in `modules`, so they are not released here under the lock.
void reclaim_context(State& s, std::unique_lock<std::mutex>& lock, Context& ctx, const char* why,
                     std::vector<std::shared_ptr<Module>>& modules) {
  // Waits for the work queued so far and gives up the lock meanwhile, so other threads may change
  // the state; no iterator into it may be held across this call.
  synchronize_context(s, lock, ctx);
  if (ctx.null_stream) {  // its worker ends; a later use starts a new one
    ctx.null_stream->closing = true;
    ctx.null_stream.reset();
  }
  const auto reclaimed = [&](const std::string& what, uintptr_t handle) {
    s.reclaim_lines.push_back(what + " reclaimed by " + why);
    ++s.reclaimed;
    if (handle) s.dead_handles[handle] = what;
  };
  for (auto it = s.streams.begin(); it != s.streams.end();) {
    std::shared_ptr<Stream> stream = it->second;
    if (stream->ctx != &ctx) {
      ++it;
      continue;
    }
    it = s.streams.erase(it);
    // The worker holds its own reference, runs what is still queued, then removes the stream from
    // ctx.streams itself. The notify after this loop wakes it, and the default stream's worker
    // too.
    stream->closing = true;
    reclaimed("stream " + hex(reinterpret_cast<uintptr_t>(stream->handle)),
              reinterpret_cast<uintptr_t>(stream->handle));
  }
  s.cv.notify_all();
  for (auto it = s.events.begin(); it != s.events.end();) {
    if (it->second->ctx != &ctx) {
      ++it;
      continue;
    }
    reclaimed("event " + hex(it->first), it->first);
    it = s.events.erase(it);
  }
  for (auto it = s.modules.begin(); it != s.modules.end();) {
    std::shared_ptr<Module> module = it->second;
    if (module->ctx != &ctx) {
      ++it;
      continue;
    }
    reclaimed("module " + hex(it->first) + " from " + module->origin, it->first);
    it = s.modules.erase(it);
    // Without this, check_range would go on accepting addresses of the removed module's globals.
    for (uintptr_t address : module->globals) s.globals.erase(address);
    modules.push_back(std::move(module));
  }
  for (auto it = s.functions.begin(); it != s.functions.end();) {
    if (it->second->module->ctx != &ctx) {
      ++it;
      continue;
    }
    // Functions become dead handles but add no report line and no count, as they go with their
    // module.
    s.dead_handles[it->first] = "function " + it->second->name;
    it = s.functions.erase(it);
  }
  // Addresses are collected first because release() erases from s.allocations, which would
  // invalidate the iterator of a loop over it.
  std::vector<uintptr_t> memory;
  for (auto& [address, a] : s.allocations) {
    if (a.ctx == &ctx) memory.push_back(address);
  }
  for (uintptr_t address : memory) {
    const Allocation& a = s.allocations[address];
    reclaimed(
        "buffer " + hex(address) + " of " + std::to_string(a.size) + " bytes (" + a.entry + ")", 0);
    // Copied because release() destroys the Allocation that `a` refers to.
    const size_t size = a.size;
    release(s, address);
    // release() has just listed the address as freed by the program. Moving it to reclaimed_memory
    // makes a later free count as a stale use, not as a double free.
    s.released.erase(address);
    s.reclaimed_memory[address] = size;
  }
  ctx.sticky = 0;
  ctx.sticky_what.clear();
  // The handle and the object stay the same, so the new id is what tells the context apart from
  // its earlier life.
  ctx.id = s.next_context_id++;
}

void note_stale_handle(State& s, uintptr_t handle) {
  auto it = s.dead_handles.find(handle);
  // A handle that was never reclaimed is ignored, so resolve_stream can pass any handle it fails
  // to find.
  if (it == s.dead_handles.end()) return;
  ++s.stale_uses;
  s.reclaim_lines.push_back(std::string("use of ") + it->second + " by " + current_entry_name() +
                            " after its context was reset or destroyed");
}

void note_stale_memory(State& s, uintptr_t address) {
  // Finds the last reclaimed block that starts at or below the address. For a block of 256 bytes
  // at 0x1000, 0x10ff counts as stale and 0x1100 does not.
  auto it = s.reclaimed_memory.upper_bound(address);
  if (it == s.reclaimed_memory.begin()) return;
  --it;
  if (address - it->first >= it->second) return;
  ++s.stale_uses;
  s.reclaim_lines.push_back("use of device memory " + hex(address) + " by " + current_entry_name() +
                            " after its context was reset or destroyed");
}

namespace {

std::string hex(uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}

}  // namespace

namespace {
struct ErrorDetail {
  int status = 0;
  std::string text;
};
// One per thread, so it needs no lock, and a failure noted on a stream's worker is not visible to
// the thread that queued the work.
thread_local ErrorDetail t_error_detail;
}  // namespace

// Adds the line to the report as well as to the thread's detail, so State::mu must be held;
// set_error_detail alone touches only the thread's own data.
void note_failure(State& s, int status, const std::string& line) {
  s.failure_lines.push_back(line);
  set_error_detail(status, line);
}

void set_error_detail(int status, const std::string& text) {
  t_error_detail.status = status;
  t_error_detail.text = text;
}

const char* error_detail(int status) {
  // The text is given out only for the status it was stored with, so it is not attached to a
  // different failure. The pointer holds until this thread stores the next detail.
  if (status == 0 || t_error_detail.status != status) return nullptr;
  return t_error_detail.text.c_str();
}

ZevEmuStats stats(State& s) {
  ZevEmuStats out{};
  out.live_buffers = s.allocations.size();
  out.live_bytes = s.live_bytes;
  out.peak_bytes = s.peak_bytes;
  out.live_events = s.events.size();
  out.live_streams = s.streams.size();
  out.live_modules = s.modules.size();
  // Counts contexts, not references: a primary context retained three times adds 1.
  for (auto& device : s.devices) out.retained_contexts += device->ctx.retain > 0 ? 1 : 0;
  out.invalid_frees = s.invalid_frees;
  out.double_frees = s.double_frees;
  out.kernels_run = s.kernels_run;
  out.launch_errors = s.launch_errors.size();
  out.reclaimed = s.reclaimed;
  out.stale_uses = s.stale_uses;
  return out;
}

// The caller holds State::mu, so the lines and the summary's counts describe the same moment. Live
// objects come first, then the lines logged during the run, then the summary, which is written
// even when nothing leaked.
std::string leak_report(State& s) {
  std::string text = "zev emulator report\n";
  for (auto& [address, a] : s.allocations) {
    text += "leaked buffer " + hex(address) + " of " + std::to_string(a.size) + " bytes on device " +
            std::to_string(a.device) + " (" + a.entry + (a.free_queued ? ", free queued" : "") +
            ")\n";
  }
  for (auto& [handle, e] : s.events) {
    text += "leaked event " + hex(handle) + " on device " + std::to_string(e->ctx->device) + "\n";
  }
  for (auto& [handle, st] : s.streams) {
    text += "leaked stream " + hex(handle) + " on device " + std::to_string(st->ctx->device) +
            (st->blocking ? "" : " (non-blocking)") + "\n";
  }
  for (auto& [handle, m] : s.modules) {
    text += "leaked module " + hex(handle) + " from " + m->origin + "\n";
  }
  for (auto& device : s.devices) {
    if (device->ctx.retain > 0) {
      text += "retained primary context of device " + std::to_string(device->ordinal) + " (" +
              std::to_string(device->ctx.retain) + " references)\n";
    }
  }
  for (const std::string& line : s.free_errors) text += line + "\n";
  for (const std::string& line : s.launch_errors) text += line + "\n";
  for (const std::string& line : s.failure_lines) text += line + "\n";
  for (const std::string& line : s.reclaim_lines) text += line + "\n";
  const ZevEmuStats st = stats(s);
  text += "summary: " + std::to_string(st.live_buffers) + " buffers (" +
          std::to_string(st.live_bytes) + " bytes), " + std::to_string(st.live_events) +
          " events, " + std::to_string(st.live_streams) + " streams, " +
          std::to_string(st.live_modules) + " modules, " + std::to_string(st.retained_contexts) +
          " retained contexts, " + std::to_string(st.invalid_frees) + " invalid frees, " +
          std::to_string(st.double_frees) + " double frees" +
          (st.launch_errors ? ", " + std::to_string(st.launch_errors) + " launch errors" : "") +
          (st.reclaimed ? ", " + std::to_string(st.reclaimed) + " reclaimed" : "") +
          (st.stale_uses ? ", " + std::to_string(st.stale_uses) + " stale uses" : "") + "\n";
  return text;
}

}  // namespace zev_emu
