// The library is metered, and a metered test program starts with the module's fuel budget of
// 10000, which the sweeps here would exhaust (ending the process with status 87). The tests
// measure behaviour, not cost: give them a budget they cannot spend.
#include <cstdint>
#include <limits>

#include "zev/metering.hpp"

namespace {
[[maybe_unused]] const bool kUnlimitedFuel =
    (__fuel_remaining.store(std::numeric_limits<std::int64_t>::max() / 2), true);
}  // namespace
