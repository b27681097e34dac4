#pragma once
// A simulated WARP service inside a private network namespace of the test
// process (and a private mount namespace whose /etc/hosts points the
// service's names at it): the client API, the anycast UDP endpoints in front
// of a real wireguard-go peer (checking and stamping the reserved bytes),
// DNS and the trace page inside the tunnel, and a direct trace page outside
// it. The program's code runs unchanged against it. Linux, root only.
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/json.h"

namespace dovrelinth::e2e {

struct WarpSimOptions {
  // The anycast endpoints that answer ("162.159.193.1:2408", ...); the
  // others are blocked.
  std::vector<std::string> openEndpoints = {"162.159.192.1:2408", "162.159.193.1:2408",
                                            "162.159.195.1:2408", "162.159.192.1:500",
                                            "162.159.192.1:4500", "162.159.192.1:1701"};
};

// What the trace pages answer.
inline constexpr const char* kTunnelIP = "104.28.0.9";
inline constexpr const char* kDirectIP = "203.0.113.50";

class WarpSim {
 public:
  // Empty when the simulation runs; otherwise why it cannot (the test then
  // skips).
  std::string Start(const WarpSimOptions& opts = {});
  ~WarpSim();

  // The service's counters: registrations, relayed_in/out, bad_reserved,
  // relay_hits per endpoint.
  util::Json Stats() const;
  // wg, link and socket state, for failure messages.
  std::string Debug() const;
  // A folder for the test's own files (the account file).
  const std::string& Dir() const { return dir_; }
  // The CA that signed every certificate the service shows.
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  // The service's wireguard-go interface (for adding peers and routes).
  const std::string& Iface() const { return iface_; }

 private:
  std::string dir_;
  std::string iface_;
  pid_t wgPid_ = -1;
  pid_t simPid_ = -1;
};

}  // namespace dovrelinth::e2e
