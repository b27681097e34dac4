#pragma once
// One HTTP exchange over libcurl, made for a single call: its own handle, no
// connection reuse, explicit time limits and proxy control, cancellable
// through a context. Used by registration, the tunnel probe and diagnostics.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace dovrelinth::warp::http {

struct Request {
  std::string method = "GET";
  std::string url;
  // Extra header lines "Name: value". "Name:" removes a header curl would add.
  std::vector<std::string> headers;
  std::string body;                             // sent when method is not GET/HEAD
  std::chrono::milliseconds connectTimeout{0};  // TCP (and TLS) set-up; 0: none
  std::chrono::milliseconds totalTimeout{0};    // the whole exchange; 0: none
  std::size_t maxBody = 0;                      // bytes of body read at most; 0: no limit
  // Empty: no proxy of any kind (neither system nor environment settings).
  // Otherwise a proxy URL such as socks5h://127.0.0.1:40000.
  std::string proxy;
  bool ipv4Only = false;
  bool requireTLS12 = false;
  // "host:port:address" entries that pin a name to an address without DNS.
  std::vector<std::string> resolve;
  // "host:port:connect-host:connect-port" entries: connect elsewhere while
  // TLS and the Host header keep the name asked for.
  std::vector<std::string> connectTo;
};

struct Response {
  long status = 0;
  std::string body;  // at most maxBody bytes
  bool truncated = false;
  // Whether a TCP connection was made at all (tells a failed dial from a
  // failure after connecting).
  bool connected = false;
};

// Performs the exchange and fills out (also on failure, as far as it got).
// Failures come back as errors whose text reads `METHOD "URL": reason`; a
// cancelled or expired ctx gives an error wrapping ctx.Err().
util::Error Do(const util::Context& ctx, const Request& req, Response& out);

}  // namespace dovrelinth::warp::http
