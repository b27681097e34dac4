#pragma once
// The default-route guard: the route traffic to the internet takes, and a
// verdict on whether it moved since a baseline was taken.
#include <string>
#include <string_view>

#include "safety/types.h"
#include "util/error.h"

namespace dovrelinth::safety {

// The public resolver address whose route stands for "the internet".
inline constexpr const char* kRouteProbeAddress = "1.1.1.1";

// The current default route. Fails with "GetBestRoute failed with error code
// %d" when the system has no route.
util::Result<RouteSnapshot> CaptureDefaultRoute();

// True when the adapter name looks like a tunnel adapter.
bool IsTunnelInterface(std::string_view name);

// The verdict for current against baseline; CheckedAt is left empty.
GuardStatus Evaluate(const RouteSnapshot& baseline, const RouteSnapshot& current);

// Captures the route now and evaluates it against baseline. A failed capture
// gives an unsafe status together with the capture error.
struct GuardCheck {
  GuardStatus Status;
  util::Error Err;
};
GuardCheck CheckAgainstBaseline(const RouteSnapshot& baseline);

}  // namespace dovrelinth::safety
