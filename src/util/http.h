#pragma once
// A small blocking HTTP client over libcurl: one easy handle per request,
// explicit time limits and proxy control, certificate verification against
// the system's roots (SSL_CERT_FILE / SSL_CERT_DIR replace them where set).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace dovrelinth::util {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::chrono::milliseconds connectTimeout{8000};  // TCP connect and TLS handshake
  std::chrono::milliseconds totalTimeout{0};       // whole exchange; 0 = none
  bool useEnvironmentProxy = true;                 // false: no proxy of any kind
  bool followRedirects = true;
  bool httpsOnlyRedirects = true;  // never follow a redirect to plain http
  bool forbidReuse = true;
  bool requireTLS12 = true;
  // Resolve host names to IPv4 only.
  bool ipv4Only = false;
  // A SOCKS5 proxy with names resolved by the proxy ("socks5h://127.0.0.1:port").
  std::string socksProxy;
  // Pin a host:port to an address ("host:port:address"), like curl --resolve.
  std::vector<std::string> resolve;

  // Buffered body limit when onData is not set: at most this many bytes are
  // read; the transfer then stops and HttpResponse::truncated is set.
  std::size_t maxBody = 1 << 20;
  std::size_t chunkSize = 32768;

  // Called once the response head has arrived (before the first body byte,
  // at the end when there is no body, or when the transfer breaks while the
  // body is read) with the status and the declared length (-1 when none).
  // Streaming: onData is then called for each chunk. A returned error aborts
  // the transfer and is returned by HttpDo unchanged.
  std::function<Error(long status, std::int64_t declaredLength)> onStart;
  std::function<Error(std::string_view chunk)> onData;

  const Context* ctx = nullptr;  // cancels the exchange
};

struct HttpResponse {
  long status = 0;
  std::string body;  // unless streamed
  bool truncated = false;
  std::int64_t declaredLength = -1;
};

// Error kind for failures of the exchange itself (connect, TLS, time-out,
// cancellation, broken transfer).
inline constexpr const char* kHttpTransport = "http_transport";

Result<HttpResponse> HttpDo(const HttpRequest& req);

}  // namespace dovrelinth::util
