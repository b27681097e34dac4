#pragma once
// The one URL parser of the program: absolute URLs as RFC 3986 writes them
// (Boost.URL underneath; its headers stay inside url.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrelinth::util {

struct URL {
  std::string scheme;         // lower case
  bool hasAuthority = false;  // "//" follows the scheme
  std::string host;           // percent-decoded; IPv6 without brackets; empty when none
  std::string encodedHost;    // as written: escapes kept, an IPv6 literal in its brackets
  std::string port;           // digits as written; empty when absent or empty ("host:")
  std::optional<std::uint16_t> portNumber;  // set exactly when port is not empty
  std::string path;                         // percent-decoded, dot segments kept
  std::string query;                        // as written (still encoded), without the "?"
  // Everything after the authority (after "scheme:" when there is none)
  // exactly as given: path, query and fragment, nothing encoded.
  std::string tail;
  // The URL written back: scheme in lower case, "/" for an empty path after
  // an authority, the characters of the lenient forms below percent-encoded.
  std::string href;
};

// Error kind of a URL whose port is above 65535. The innermost error of the
// chain (Error::Root) holds the port text as written.
inline constexpr std::string_view kURLPortOutOfRange = "url: port out of range";

// Parses an absolute URL ("scheme:" and the rest). Besides RFC 3986 it
// accepts what browsers accept in a pasted link after the host: spaces,
// non-ASCII text and the characters " < > ` { } | ^ in the path, query and
// fragment are percent-encoded. It refuses control characters and
// backslashes anywhere (browsers read "\" as "/", which would move the
// authority), anything but RFC 3986 in the authority, and a port above
// 65535. The text is not trimmed.
Result<URL> ParseURL(std::string_view text);

}  // namespace dovrelinth::util
