#pragma once
// The one "host:port" splitter of the program and the one rule for a port
// number. Host headers, proxy addresses, WARP endpoints and dial targets all
// go through these, so that every module reads the same text the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrelinth::util {

// Views into the text given to SplitHostPort.
struct HostPort {
  std::string_view host;  // an IPv6 host without its brackets; may be empty (":80")
  std::string_view port;  // everything after the last colon; may be empty ("host:")
};

// Splits "host:port" or "[ipv6]:port" (a zone such as "%eth0" may sit inside
// the brackets) at the last colon. The port text is not checked here: use
// ParsePort where a number is needed. Fails, naming the address, with
// "missing port in address", "too many colons in address" (an IPv6 address
// without brackets), "missing ']' in address" or "unexpected '[' / ']' in
// address".
Result<HostPort> SplitHostPort(std::string_view text);

// host, a colon and port; a host that contains a colon (IPv6) goes in
// brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port number as written in a URL or an address: ASCII digits only (no
// sign, no white space; leading zeros are allowed) with a value of at most
// 65535. Port 0 passes: callers that need a port to connect to refuse it.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace dovrelinth::util
