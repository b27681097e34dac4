#pragma once
// The kernel's answer to "which route would traffic to this address take".
#include <cstdint>
#include <string>

#include "util/error.h"

namespace dovrelinth::platform {

struct BestRoute {
  std::int32_t InterfaceIndex = 0;
  std::string NextHop;  // dotted IPv4; "0.0.0.0" when the destination is on-link
  std::uint32_t Metric = 0;
};

// Looks up the route towards the IPv4 address dst (dotted form) without
// sending anything. A failure carries the system's error code in Code(), with
// the text "GetBestRoute failed with error code %d".
util::Result<BestRoute> QueryBestRoute(const std::string& dst);

// The adapter's name for an interface index; empty when it cannot be found.
std::string InterfaceNameByIndex(std::int32_t index);

}  // namespace dovrelinth::platform
