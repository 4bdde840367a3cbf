// The real module, loaded through the host library: its exports, entry_point and help; and the
// pieces it is made of (the hyperparameter reader, seeded_hasher), linked in directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zev/entry.hpp"
#include "hyperparameters.hpp"
#include "seeded_hasher.hpp"
#include "zev/host/child.hpp"
#include "zev/host/module.hpp"
#include "zev/metering.hpp"
#include "zev/panic.hpp"

namespace {

using zev::host::LoadedModule;

// This test program links metered code itself; give it a budget it cannot exhaust.
const bool unlimited_fuel = [] {
  __fuel_remaining.store(INT64_MAX / 2);
  return true;
}();

std::set<std::string> dynamic_symbols(const std::string& flags) {
  std::string cmd = std::string(NM) + " -D " + flags + " " + ZEV_MODULE;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p.get())) {
    std::istringstream in(line);
    std::string word, last;
    while (in >> word) last = word;
    if (!last.empty()) names.insert(last);
  }
  return names;
}

TEST(Exports, ExactlyTheEntryPointsAndTheCounters) {
  std::set<std::string> expected = {"entry_point",         "help",
                                    "__fuel_remaining",    "__runtime_signature",
                                    "__curr_memory_usage", "__total_memory_usage",
                                    "__max_memory_usage"};
  if (HAS_DEVICE_LAYER) {
    expected.insert({"__vorlin_fuel_used", "__vorlin_runtime_signature",
                     "__vorlin_host_memory_used", "__vorlin_device_memory_used"});
  }
  std::set<std::string> defined = dynamic_symbols("--defined-only");
  for (const char* toolchain : {"_init", "_fini", "_edata", "_end", "__bss_start"}) {
    defined.erase(toolchain);
  }
  EXPECT_EQ(defined, expected);

  std::set<std::string> undefined = dynamic_symbols("--undefined-only");
  for (const char* import :
       {"__zev_alloc", "__zev_realloc", "__zev_dealloc", "__zev_alloc_error_handler"}) {
    EXPECT_TRUE(undefined.count(import)) << import;
  }
  EXPECT_FALSE(undefined.count("_Znwm")) << "operator new must be the module's own";
}

// The module is a shared library for the architecture this build targets (64-bit Linux on
// AArch64 in the cross build, x86-64 natively).
TEST(Exports, TheModuleIsASharedLibraryOfTheTargetArchitecture) {
#if defined(__aarch64__)
  const unsigned expected_machine = 183;  // EM_AARCH64
#elif defined(__x86_64__)
  const unsigned expected_machine = 62;  // EM_X86_64
#else
  GTEST_SKIP() << "no expectation for this architecture";
#endif
  std::FILE* f = std::fopen(ZEV_MODULE, "rb");
  ASSERT_NE(f, nullptr);
  unsigned char header[20] = {};
  const std::size_t n = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  ASSERT_EQ(n, sizeof header);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(header[4], 2) << "64-bit";
  EXPECT_EQ(header[16] | (header[17] << 8), 3) << "a shared object (ET_DYN)";
  EXPECT_EQ(header[18] | (header[19] << 8), expected_machine);
}

// Exception objects come from the host's heap (the module defines the runtime's allocation entry
// points): the runtime's own allocator, with the pool that it allocates from the C library's heap
// while the module is loaded, must not be linked in.
TEST(Exports, TheCxxRuntimeBringsNoEmergencyPool) {
  std::string cmd = std::string(NM) + " " + ZEV_MODULE;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  int symbols = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, p.get())) {
    ++symbols;
    EXPECT_EQ(std::strstr(line, "emergency_pool"), nullptr) << line;
    EXPECT_EQ(std::strstr(line, "eh_alloc"), nullptr) << line;
  }
  EXPECT_GT(symbols, 100) << "the module's symbol table could not be read";
}

LoadedModule& module() {
  static LoadedModule* m = [] {
    auto* loaded = new LoadedModule(ZEV_MODULE);
    loaded->set_fuel_remaining(INT64_MAX / 2);
    return loaded;
  }();
  return *m;
}

// Handles whose release the test can observe: the module never looks inside them.
struct Handles {
  std::vector<std::string> released;
  int token = 0;
  std::shared_ptr<zev::CudaModule> module() {
    return {reinterpret_cast<zev::CudaModule*>(&token),
            [this](zev::CudaModule*) { released.push_back("module"); }};
  }
  std::shared_ptr<zev::CudaStream> stream() {
    return {reinterpret_cast<zev::CudaStream*>(&token),
            [this](zev::CudaStream*) { released.push_back("stream"); }};
  }
};

struct Call {
  std::string message;
  std::vector<std::string> released;
  int saves = 0;
};

Call call(std::optional<std::string> text, std::size_t capacity = 0) {
  alignas(64) static unsigned char instance[64] = {};
  Handles h;
  Call c;
  zev::SaveSolution save{&c.saves, [](void* n, const zev::Solution&) -> zev::Result<void> {
                           ++*static_cast<int*>(n);
                           return zev::Result<void>::success();
                         }};
  zev::Hyperparameters hp;
  if (text) hp.emplace(*text, capacity);
  zev::Result<void> r =
      module().entry_point(*reinterpret_cast<const zev::Challenge*>(instance), save, std::move(hp),
                           h.module(), h.stream(), zev::HostInfo{});
  c.message = r.ok() ? "<success>" : std::string(r.error().message());
  c.released = h.released;
  return c;
}

constexpr const char* kRetired = "This algorithm is no longer compatible.";
constexpr const char* kPanic = "Panic occurred calling solve_challenge";

TEST(EntryPoint, AcceptedHyperparametersReachTheRetiredSolver) {
  std::string deep127 = std::string(126, '[') + std::string(126, ']');
  for (const std::optional<std::string>& text : std::vector<std::optional<std::string>>{
           std::nullopt, "{}", " \t\r\n{\"a\": 1, \"a\": 2} \n\t\r", "{\"b\":1,\"a\":[null]}",
           "{\"x\":" + deep127 + "}"}) {
    Call c = call(text);
    EXPECT_EQ(c.message, kRetired) << text.value_or("<absent>");
    EXPECT_EQ(c.released, (std::vector<std::string>{"stream", "module"}));
    EXPECT_EQ(c.saves, 0);
  }
}

TEST(EntryPoint, RejectedHyperparametersBecomeThePanicErrorAndReleaseBothHandles) {
  std::string deep128 = std::string(127, '[') + std::string(127, ']');
  for (const std::string& text :
       {std::string(""), std::string("  \n"), std::string("null"), std::string("[1]"),
        std::string("3"), std::string("\"{}\""), std::string("{} x"), std::string("{}{}"),
        std::string("{\"a\":1,}"), std::string("{\"x\":" + deep128 + "}"), std::string("\f{}"),
        std::string("{"),
        // A NUL byte is not the end of the text: what follows it still counts.
        std::string("{}\0garbage", 10), std::string("{} \0 ]]]", 8), std::string("{}\0", 3),
        std::string("{\"a\":1}\0\0", 9), std::string("\0{}", 3)}) {
    Call c = call(text);
    EXPECT_EQ(c.message, kPanic) << text;
    EXPECT_EQ(c.released, (std::vector<std::string>{"module", "stream"})) << text;
  }
}

TEST(EntryPoint, ReleasingTheHyperparameterTextLowersCurrentUsageByItsCapacity) {
  auto usage_change = [](std::size_t capacity) {
    std::int64_t before = module().counters().curr_memory_usage;
    Call c = call(std::string("{}"), capacity);
    EXPECT_EQ(c.message, kRetired);
    return module().counters().curr_memory_usage - before;
  };
  std::int64_t small = usage_change(2);
  std::int64_t large = usage_change(64);
  EXPECT_EQ(small - large, 62);
  // Everything else balances but the error message, which the host releases outside metered
  // code and which therefore stays counted.
  EXPECT_EQ(small, static_cast<std::int64_t>(std::string_view(kRetired).size()) - 2);
}

TEST(EntryPoint, ChargesOfACapturedPanicAreCommittedBeforeItReturns) {
  // If any charge stayed pending, the next identical call would commit it and differ.
  auto delta = [] {
    zev::host::Counters before = module().counters();
    EXPECT_EQ(call(std::string("[1]")).message, kPanic);
    zev::host::Counters after = module().counters();
    return std::make_pair(before.fuel_remaining - after.fuel_remaining,
                          before.runtime_signature ^ after.runtime_signature);
  };
  delta();  // the first call in a process may run one-time initialisation
  auto first = delta();
  auto second = delta();
  EXPECT_GT(first.first, 0);
  EXPECT_EQ(first, second);
}

// The entry's capture: a panic raised in the solve path, or deferred there by a destructor that
// could not throw it, becomes the panic error; a deferred panic is raised once and not carried
// into the next call.
TEST(Capture, RaisedAndDeferredPanicsBecomeThePanicError) {
  struct Case {
    const char* name;
    std::function<zev::Result<void>()> solve;
    const char* message;
  };
  const auto retired = [] { return zev::Result<void>(zev::Error(kRetired)); };
  for (const Case& c :
       std::vector<Case>{{"result", retired, kRetired},
                         {"raised", []() -> zev::Result<void> { zev::panic("raised"); }, kPanic},
                         {"deferred",
                          [&] {
                            zev::defer_panic("deferred");
                            return retired();
                          },
                          kPanic},
                         {"deferred while another unwinds",
                          []() -> zev::Result<void> {
                            struct DefersOnDrop {
                              ~DefersOnDrop() { zev::defer_panic("deferred"); }
                            } guard;
                            zev::panic("raised");
                          },
                          kPanic},
                         {"the next call", retired, kRetired}}) {
    const zev::Result<void> r = zev::entry::capture_panics(c.solve);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(std::string(r.error().message()), c.message) << c.name;
    EXPECT_FALSE(zev::has_deferred_panic()) << c.name;
  }
}

TEST(Help, PrintsTheOneLine) {
  auto child = zev::host::run_in_child([] {
    LoadedModule m(ZEV_MODULE);
    m.help();
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "No help information available.\n");
}

// Standard output as a full device: to a file or a pipe the line is buffered and only written
// when the stream is flushed, and that write fails. help has no capture, so the failure ends the
// process with an abort.
TEST(Help, AFailedWriteAborts) {
  auto child = zev::host::run_in_child(
      [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0) return 3;
        // As for any file: fully buffered, so nothing is written before the flush.
        if (setvbuf(stdout, nullptr, _IOFBF, BUFSIZ) != 0) return 4;
        LoadedModule m(ZEV_MODULE);
        m.help();
        return 0;
      },
      /*capture_output=*/false);
  EXPECT_FALSE(child.exited) << "exit status " << child.status;
  EXPECT_EQ(child.signal, SIGABRT);
}

TEST(Hyperparameters, DuplicateKeysKeepTheLaterValueAndKeysComeInByteOrder) {
  nlohmann::json j = zev::entry::read_hyperparameters(R"({"b":1,"a":1,"a":2,"B":0})");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(j["a"], 2);
  EXPECT_TRUE(zev::entry::read_hyperparameters("{}").empty());
  EXPECT_THROW(zev::entry::read_hyperparameters("{} //"), zev::Panic);
}

TEST(SeededHasher, KeysAreTheSeedWordsBigEndianXorTheConstants) {
  using zev::algorithms::kHasherConstants;
  std::array<std::uint8_t, 32> seed{};
  zev::algorithms::HasherKeys zero = zev::algorithms::seeded_hasher(seed);
  EXPECT_EQ(zero, (zev::algorithms::HasherKeys{kHasherConstants[0], kHasherConstants[1],
                                               kHasherConstants[2], kHasherConstants[3]}));
  EXPECT_EQ(zero.k0, 0x452821E638D01377ULL);
  EXPECT_EQ(zero.k3, 0x3F84D5B5B5470917ULL);
  seed[7] = 1;
  zev::algorithms::HasherKeys one = zev::algorithms::seeded_hasher(seed);
  EXPECT_EQ(one.k0, 0x452821E638D01376ULL);
  EXPECT_EQ(one.k1, zero.k1);
  seed = {};
  seed[8] = 0x80;
  EXPECT_EQ(zev::algorithms::seeded_hasher(seed).k1, 0xBE5466CF34E90C6CULL ^ (1ULL << 63));
}

}  // namespace
