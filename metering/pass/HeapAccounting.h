// The heap accounting of metered code: the three memory counters moved immediately before every
// allocation, resize and release call.
#pragma once

#include "Plan.h"
#include "Runtime.h"

namespace zev::metering::pass {

// Takes a heap site of the census; gives the accounting inserted before its call.
void account_heap_site(const HeapSite& site, const RuntimeSymbols& rt);

}  // namespace zev::metering::pass
