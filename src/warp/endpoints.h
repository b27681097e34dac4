#pragma once
// The ordered list of numeric UDP endpoints the engine tries, built from the
// account's endpoint information and the service's anycast addresses.
#include <string>
#include <vector>

#include "util/context.h"
#include "warp/cf_api.h"

namespace dovrelinth::runtime {
class Runtime;
}

namespace dovrelinth::warp {

// "a.b.c.d:port" texts, never empty; the first is the first address with
// port 2408. account may be null. The name lookup runs on rt's blocking pool
// (without a runtime, on a thread of its own).
std::vector<std::string> ResolveCandidateEndpoints(const util::Context& ctx,
                                                   const WarpAccount* account,
                                                   runtime::Runtime* rt = nullptr);

}  // namespace dovrelinth::warp
