#include "util/url.h"

#include <exception>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "util/format.h"
#include "util/hostport.h"

namespace dovrelinth::util {

namespace urls = boost::urls;

namespace {

std::string str(urls::string_view s) { return std::string(s.data(), s.size()); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) return false;
  for (char c : s)
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Where the path begins: after "scheme:" and, when "//" follows, after the
// authority, which ends at the first "/", "?" or "#" (RFC 3986, appendix B).
// npos when the text has no scheme; the parser then refuses it anyway.
std::size_t pathStart(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || !isScheme(s.substr(0, colon)))
    return std::string_view::npos;
  std::size_t at = colon + 1;
  if (s.substr(at).starts_with("//")) {
    at = s.find_first_of("/?#", at + 2);
    if (at == std::string_view::npos) at = s.size();
  }
  return at;
}

// Printable ASCII that RFC 3986 leaves out but browsers take in the path,
// query and fragment of a link.
bool lenientASCII(char c) {
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
    case '|':
    case '^':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return Errorf("invalid URL {}: {}", Quote(text), why);
  };

  // The authority goes to the parser as written; after it, the characters
  // browsers accept are percent-encoded first.
  const std::size_t tail = pathStart(text);
  std::string enc;
  enc.reserve(text.size() + 16);
  bool inFragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return invalid("control character");
    if (c == '\\') return invalid("backslash");
    bool escape = false;
    if (i >= tail) {
      escape = u >= 0x80 || lenientASCII(c) || (c == '#' && inFragment);
      if (c == '#') inFragment = true;
    }
    if (escape)
      enc += fmt::format("%{:02X}", u);
    else
      enc += c;
  }

  try {
    const auto parsed = urls::parse_uri(enc);
    if (!parsed) return invalid(parsed.error().message());
    const urls::url_view& v = *parsed;

    // Boost.URL 1.81 may end the authority early and take the rest as a
    // path ("http://1.2.3.4.5/" as host 1.2.3.4), where RFC 3986 ends it at
    // the first "/", "?" or "#". Such a host is not the one a browser would
    // visit: refuse the URL.
    std::size_t authorityEnd = std::string::npos;
    if (v.has_authority()) {
      const auto auth = v.encoded_authority();
      authorityEnd = std::size_t(auth.data() - enc.data()) + auth.size();
      if (authorityEnd != tail) return invalid("invalid character in authority");
    }

    URL out;
    out.scheme = ToLower(str(v.scheme()));
    out.hasAuthority = v.has_authority();
    out.encodedHost = str(v.encoded_host());
    switch (v.host_type()) {
      case urls::host_type::ipv6:
      case urls::host_type::ipvfuture: {
        const auto h = v.encoded_host();  // "[...]"
        out.host = str(h.substr(1, h.size() - 2));
        break;
      }
      case urls::host_type::ipv4:
        out.host = str(v.encoded_host());
        break;
      case urls::host_type::name:
        out.host = v.host_name();
        break;
      case urls::host_type::none:
        break;
    }
    if (v.has_port() && !v.port().empty()) {
      out.port = str(v.port());
      out.portNumber = ParsePort(out.port);
      if (!out.portNumber)
        return Error::Wrap(fmt::format("invalid URL {}: port out of range", Quote(text)),
                           Error::Kind(std::string(kURLPortOutOfRange), out.port));
    }
    out.path = v.path();
    out.query = str(v.encoded_query());
    if (tail != std::string_view::npos) out.tail = std::string(text.substr(tail));

    out.href = out.scheme + enc.substr(out.scheme.size());
    if (out.hasAuthority && v.encoded_path().empty()) out.href.insert(authorityEnd, "/");
    return out;
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
}

}  // namespace dovrelinth::util
