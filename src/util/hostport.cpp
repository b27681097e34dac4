/*
 * Splits address text into host and port views, joins them back and parses port numbers. An IPv6
 * host is accepted only inside brackets, which JoinHostPort puts back for any host holding a
 * colon; each split error names the whole address.
 */
#include "util/hostport.h"

#include <fmt/format.h>

namespace dovrelinth::util {

namespace {

Error addrError(std::string_view text, std::string_view why) {
  return Errorf("address {}: {}", text, why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  // The port starts after the last colon.
  const std::size_t colon = text.rfind(':');
  // Empty text also ends here, so text.front() below always has a character to read.
  if (colon == std::string_view::npos) return addrError(text, "missing port in address");

  HostPort out;
  std::size_t noOpen = 0, noClose = 0;  // no '[' from / no ']' from these positions on
  if (text.front() == '[') {
    // The first ']' must stand right before the last colon.
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return addrError(text, "missing ']' in address");
    // "[::1]:80": end 4, colon 5, passes; in "[::1]:80:9" the colon is 8 and the ':' right after
    // ']' means too many colons.
    if (end + 1 != colon) {
      if (end + 1 < text.size() && text[end + 1] == ':')
        return addrError(text, "too many colons in address");
      return addrError(text, "missing port in address");
    }
    out.host = text.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    out.host = text.substr(0, colon);
    // "::1:80" leaves host "::1", which still holds a colon.
    if (out.host.find(':') != std::string_view::npos)
      return addrError(text, "too many colons in address");
  }
  if (text.find('[', noOpen) != std::string_view::npos)
    return addrError(text, "unexpected '[' in address");
  if (text.find(']', noClose) != std::string_view::npos)
    return addrError(text, "unexpected ']' in address");
  out.port = text.substr(colon + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Checked after each digit so value cannot wrap: "65536" fails at its last digit, while "0080"
    // gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace dovrelinth::util
