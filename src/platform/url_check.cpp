/*
 * Checks a URL before it is opened. Each check trims and parses the input, then tests the scheme
 * (for local URLs, also the host). On success it returns the parser's href form.
 */
#include "platform/url_check.h"

#include <fmt/format.h>

#include "util/format.h"
#include "util/url.h"

namespace dovrelinth::platform {

util::Result<std::string> CheckLocalURL(std::string_view url) {
  auto u = util::ParseURL(util::TrimSpace(url));
  if (!u || u->scheme != "http")
    return util::Error::New(fmt::format("URL cục bộ không hợp lệ: {}", util::Quote(url)));
  const std::string host = util::ToLower(u->host);
  if (host != "127.0.0.1" && host != "localhost")
    return util::Error::New(
        fmt::format("chỉ cho phép mở URL loopback (127.0.0.1/localhost): {}", util::Quote(url)));
  return u->href;
}

util::Result<std::string> CheckHTTPSURL(std::string_view url) {
  auto u = util::ParseURL(util::TrimSpace(url));
  if (!u || u->scheme != "https" || u->host.empty())
    return util::Error::New(
        fmt::format("URL không hợp lệ (chỉ chấp nhận https://): {}", util::Quote(url)));
  return u->href;
}

}  // namespace dovrelinth::platform
