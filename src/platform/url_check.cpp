#include "platform/url_check.h"

#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/format.h"

namespace dovrelinth::platform {
namespace {

struct ParsedURL {
  std::string scheme;      // lower case
  std::string host;        // as written, without user info, port or IPv6 brackets
  std::string normalised;  // the URL written back
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
};

std::string curlPart(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, 0) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// Reads the URL the way the generic URI syntax splits it: scheme, then an
// authority only after "//". A URL without "//" parses but has no host.
// libcurl validates the authority and writes the normalised form.
std::optional<ParsedURL> parse(std::string_view raw) {
  const std::string_view s = util::TrimSpace(raw);
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return std::nullopt;

  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      colon = i;
    }
    break;
  }
  ParsedURL out;
  if (colon == std::string_view::npos) {
    out.normalised = std::string(s);  // a relative reference: no scheme, no host
    return out;
  }
  out.scheme = util::ToLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) {
    out.normalised = out.scheme + ":" + std::string(rest);
    return out;
  }
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) {
    out.normalised = out.scheme + ":" + std::string(rest);
    return out;
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
  } else {
    out.host = std::string(authority.substr(0, authority.rfind(':')));
  }

  CurlURL u;
  if (u.u == nullptr) return std::nullopt;
  const std::string text(s);
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (curl_url_set(u.u, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  out.normalised = curlPart(u.u, CURLUPART_URL);
  if (out.normalised.empty()) return std::nullopt;
  return out;
}

}  // namespace

util::Result<std::string> CheckLocalURL(std::string_view url) {
  auto p = parse(url);
  if (!p || p->scheme != "http")
    return util::Error::New(fmt::format("URL cục bộ không hợp lệ: {}", util::Quote(url)));
  const std::string host = util::ToLower(p->host);
  if (host != "127.0.0.1" && host != "localhost")
    return util::Error::New(
        fmt::format("chỉ cho phép mở URL loopback (127.0.0.1/localhost): {}", util::Quote(url)));
  return p->normalised;
}

util::Result<std::string> CheckHTTPSURL(std::string_view url) {
  auto p = parse(url);
  if (!p || p->scheme != "https" || p->host.empty())
    return util::Error::New(
        fmt::format("URL không hợp lệ (chỉ chấp nhận https://): {}", util::Quote(url)));
  return p->normalised;
}

}  // namespace dovrelinth::platform
