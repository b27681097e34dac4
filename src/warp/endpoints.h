#pragma once
// The ordered list of numeric UDP endpoints the engine tries, built from the
// account's endpoint information and the service's anycast addresses.
#include <string>
#include <vector>

#include "util/context.h"
#include "warp/cf_api.h"

namespace dovrelinth::warp {

// "a.b.c.d:port" texts, never empty; the first is the first address with
// port 2408. account may be null.
std::vector<std::string> ResolveCandidateEndpoints(const util::Context& ctx,
                                                   const WarpAccount* account);

}  // namespace dovrelinth::warp
