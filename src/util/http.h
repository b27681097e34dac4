#pragma once
// The program's one HTTP client, over libcurl: one handle per exchange and no
// connection reuse, explicit time limits, no proxy unless the call names one,
// redirects only where the call allows them and only to https, certificate
// verification against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR
// replace them where set), and a stop token and deadline that end the
// exchange at once, whatever phase it is in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace dovrelinth::util {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; curl adds only Host (and Content-Length with a body).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with any method but GET and HEAD

  std::chrono::milliseconds connectTimeout{8000};  // TCP connect and TLS handshake; 0: curl's
  std::chrono::milliseconds totalTimeout{0};       // whole exchange; 0: none

  // A proxy URL such as "socks5h://127.0.0.1:40000" (names resolved by the
  // proxy); used for every host. Empty: none, unless useEnvironmentProxy.
  std::string proxy;
  // Take the proxy from the standard environment variables (http_proxy,
  // https_proxy, ALL_PROXY, NO_PROXY). Off: the environment never applies.
  bool useEnvironmentProxy = false;
  // Follow up to 10 redirects; only ever to https.
  bool followRedirects = false;
  // Resolve host names to IPv4 only.
  bool ipv4Only = false;
  // "host:port:address" entries that pin a name to an address (curl --resolve).
  std::vector<std::string> resolve;
  // "host:port:connect-host:connect-port" entries: connect elsewhere while
  // TLS and the Host header keep the name asked for (curl --connect-to).
  // This is also how an exchange goes through the tunnel: to a loopback
  // listener that relays to a tunnel connection. curl 7.88 (Debian 12, and
  // the source of our Windows build) cannot be handed a socket already
  // connected: with CURL_SOCKOPT_ALREADY_CONNECTED it connects it again and
  // fails ("Transport endpoint is already connected"; curl issue 10626,
  // fixed upstream after 7.88).
  std::vector<std::string> connectTo;

  // Buffered body limit when onData is not set: at most this many bytes are
  // read; the transfer then stops and HttpResponse::truncated is set.
  std::size_t maxBody = 1 << 20;
  std::size_t chunkSize = 32768;

  // Called once the final response head has arrived (before the first body
  // byte, at the end when there is no body, or when the transfer breaks while
  // the body is read) with the status and the declared length (-1 when
  // none). Streaming: onData is then called for each chunk. A returned error
  // aborts the transfer and is returned by HttpDo unchanged.
  std::function<Error(long status, std::int64_t declaredLength)> onStart;
  std::function<Error(std::string_view chunk)> onData;

  // A stop ends the exchange at once (error kind kCanceled); so does the
  // deadline when it passes (kDeadlineExceeded), unlike totalTimeout, which
  // is curl's own time-out.
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct HttpResponse {
  long status = 0;   // of the final response; 0 until its head has arrived
  std::string body;  // unless streamed; at most maxBody bytes
  bool truncated = false;
  std::int64_t declaredLength = -1;
  // Whether a TCP connection was made at all (tells a failed dial from a
  // failure after connecting).
  bool connected = false;
};

// Error kind for failures of the exchange itself (connect, TLS, time-out,
// a stop, broken transfer). Their text reads `METHOD "URL": reason`; a stop
// wraps CanceledError() and a passed deadline DeadlineExceededError(), so
// that Is(kCanceled) / Is(kDeadlineExceeded) tell them.
inline constexpr const char* kHttpTransport = "http_transport";

// Performs the exchange and fills out, on failure as far as it got: a failure
// after the final head still reports its status.
Error HttpDo(const HttpRequest& req, HttpResponse& out);
// The same, for callers that need nothing of a failed exchange.
Result<HttpResponse> HttpDo(const HttpRequest& req);

}  // namespace dovrelinth::util
