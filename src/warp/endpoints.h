#pragma once
// The ordered list of numeric UDP endpoints the engine tries, built from the
// account's endpoint information and the service's anycast addresses.
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "warp/cf_api.h"

namespace dovrelinth::runtime {
class Runtime;
}

namespace dovrelinth::warp {

// "a.b.c.d:port" texts, never empty; the first is the first address with
// port 2408. account may be null. The name lookup runs on rt's blocking pool
// (without a runtime, on the calling thread) for at most 3 seconds; a stop
// ends the wait for it at once, with the candidates known without it.
std::vector<std::string> ResolveCandidateEndpoints(std::stop_token stop, const WarpAccount* account,
                                                   runtime::Runtime* rt = nullptr);

namespace testing {
// IPv4 addresses of a host name, blocking.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;
// The same with another resolver (tests only).
std::vector<std::string> ResolveCandidateEndpointsWith(std::stop_token stop,
                                                       const WarpAccount* account,
                                                       runtime::Runtime* rt, HostLookup lookup);
}  // namespace testing

}  // namespace dovrelinth::warp
