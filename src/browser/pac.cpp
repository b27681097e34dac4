/*
 * Turns a RoutingSpec into a PAC script, the loopback URL that serves it, and Edge's ProxySettings
 * JSON, checking the user's host and proxy entries along the way. BuildPACScript normalises each
 * domain or rule pattern with NormalizeHostPattern and each rule proxy with FormatPACProxyTarget,
 * and the first bad entry fails the whole script. BuildPACHTTPURL and BuildEdgeProxySettingsJSON
 * run it first, so all three fail together. InspectManagedPAC reads a URL back, in loopback or
 * data: form, to tell whether this program wrote it and in which mode. A NanoClock time stamp goes
 * into both the script and the URL.
 */
#include "browser/pac.h"

#include <sodium.h>

#include <chrono>

#include <fmt/format.h>

#include "util/format.h"
#include "util/hostport.h"
#include "util/json.h"
#include "util/url.h"

namespace dovrelinth::browser {

namespace {

using util::Error;
using util::Quote;
using util::Result;

constexpr std::string_view kDataPACPrefix = "data:application/x-ns-proxy-autoconfig;base64,";
constexpr std::string_view kLoopbackPACPrefix = "http://127.0.0.1:";

// One or more of [a-z0-9.\-:]: the only characters a host (pattern or proxy
// host) may hold, which also keeps them free of anything %q would escape.
bool isHostCharset(std::string_view s) {
  // An empty host is rejected here, so whatever a caller strips must leave at least one character.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// White space as Unicode defines it, so that a pasted entry with a no-break
// or ideographic space at either end still reads as the bare entry.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes leading and trailing white space one decoded character at a time rather than byte by
// byte.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = std::string_view::npos, end = 0;
  // Records where the first non-space character starts and where the last one ends; the slice
  // between them keeps inner spaces. For example, a no-break space, "a b" and a space give "a b",
  // while empty or all-space input gives an empty view.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = util::DecodeRune(s, i, len);
    if (!isUnicodeSpace(r)) {
      if (start == std::string_view::npos) start = i;
      end = i + len;
    }
    i += len;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start, end - start);
}

// Decodes a query component ("+" is a space); nullopt on a malformed escape.
std::optional<std::string> unescapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // A "%" needs two more characters: for "%4" at the end, i+2 equals the size and the whole
      // component fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = util::HexDigitValue(s[i + 1]), lo = util::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example, "%2F" gives 2*16+15 = 47, which is "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of a query parameter, "" when absent. Pairs that are
// malformed (a ";" or a bad escape) are skipped, as standard parsers do.
std::string firstQueryValue(std::string_view query, std::string_view name) {
  // Splits on "&" only. A pair with no "=" reads as a key with an empty value, so a bare "mode"
  // yields "".
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = unescapeQueryComponent(pair.substr(0, eq));
    auto value = unescapeQueryComponent(eq == std::string_view::npos ? std::string_view()
                                                                     : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return {};
}

std::optional<std::string> decodeBase64Std(std::string_view b64) {
  // Every 4 base64 characters decode to at most 3 bytes; the extra 3 leave room for a trailing
  // partial group, and len later trims to the bytes actually written.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // CR and LF are skipped inside the input, so line-wrapped base64 still decodes.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                        b64.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != b64.data() + b64.size()) return std::nullopt;  // trailing garbage
  out.resize(len);
  return out;
}

// Mode as printed in line 2 and in the URL. Values outside the known three
// route as "all", and are printed so: the text lands in a script comment
// and a URL, where an arbitrary string could change what they do.
std::string printedMode(const std::string& mode) {
  if (mode == "domains" || mode == "rules" || mode == "all") return mode;
  return "all";
}

std::string warpDirective(int port) { return fmt::format("SOCKS5 127.0.0.1:{}; DIRECT", port); }

void entryLine(std::string& out, const std::string& host, const std::string& directive) {
  // Matches the host itself and any of its subdomains. For "example.com", "a.example.com" matches
  // through ".example.com", but "badexample.com" does not.
  out += fmt::format("  if (host === {} || dnsDomainIs(host, {})) return {};\n", Quote(host),
                     Quote("." + host), Quote(directive));
}

// An empty NanoClock falls back to the system clock; a supplied clock makes the stamp predictable.
std::int64_t nowNanos(const NanoClock& now) { return now ? now() : UnixNanoNow(); }

// Writes keyword only on success. "socks", "socks5" and "socks5h" all map to SOCKS5; an
// unsupported scheme such as "ftp" returns false and leaves keyword as it was.
bool supportedProxyScheme(const std::string& scheme, std::string& keyword) {
  if (scheme == "http") {
    keyword = "PROXY";
  } else if (scheme == "https") {
    keyword = "HTTPS";
  } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
    keyword = "SOCKS5";
  } else {
    return false;
  }
  return true;
}

const char* const kProxyFormatMsg =
    "định dạng proxy phải là IP:Port (ví dụ 192.0.2.10:8080 hoặc socks5://1.2.3.4:1080)";

}  // namespace

std::int64_t UnixNanoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> NormalizeHostPattern(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.empty()) return Error::New("tên miền hoặc link trống");

  std::string host;
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos) {
    // Without a scheme, everything from the first "/", "?" or "#" is dropped, so
    // "Example.com:8080/x" leaves "Example.com:8080". SplitHostPort's host replaces that text when
    // it is non-empty; otherwise the whole remainder stands.
    std::string_view t = s.substr(0, s.find_first_of("/?#"));
    auto hp = util::SplitHostPort(t);
    host = (hp && !hp->host.empty()) ? std::string(hp->host) : std::string(t);
  } else {
    auto u = util::ParseURL(s);
    if (!u || u->host.empty()) return util::Errorf("link không hợp lệ: {}", Quote(raw));
    host = u->host;
  }

  // For example, "*.Example.com." is lowered to "*.example.com.", loses the "*." and then the
  // trailing dot, and returns "example.com"; ".example.com" ends the same way.
  host = util::ToLower(trimSpace(host));
  std::string_view h = host;
  if (util::HasPrefix(h, "*.")) h.remove_prefix(2);
  if (util::HasPrefix(h, ".")) h.remove_prefix(1);
  if (util::HasSuffix(h, ".")) h.remove_suffix(1);
  // The charset check runs last so it judges the stripped form; "ex_ample.com" or "exa mple.com"
  // fail here.
  if (!isHostCharset(h)) return util::Errorf("tên miền không hợp lệ: {}", Quote(raw));
  return std::string(h);
}

Result<std::string> FormatPACProxyTarget(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.empty()) return Error::New("chưa nhập địa chỉ IP:Port proxy");

  const auto badScheme = [](const std::string& scheme) {
    return util::Errorf("giao thức proxy không hỗ trợ ({}); dùng http:// hoặc socks5://", scheme);
  };
  const auto badPort = [](std::string_view port) {
    return util::Errorf("cổng proxy không hợp lệ: {}", Quote(port));
  };

  // An address without a scheme keeps this default, so it is taken as an HTTP proxy.
  std::string keyword = "PROXY";
  std::string host, port;
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos) {
    auto hp = util::SplitHostPort(s);
    if (!hp) return Error::New(kProxyFormatMsg);
    host = std::string(hp->host);
    port = std::string(hp->port);
  } else {
    // The authority without credentials; path and query are ignored.
    auto u = util::ParseURL(s);
    if (!u) {
      // A port above 65535 is the one fault worth its own words; the scheme
      // is judged first, as for any other address.
      const util::Error err = u.error();
      if (!err.Is(util::kURLPortOutOfRange))
        return util::Errorf("địa chỉ proxy không hợp lệ: {}", Quote(raw));
      // The scheme is read from the raw text before "://" because the failed parse leaves no URL
      // to read it from.
      const std::string scheme = util::ToLower(s.substr(0, sep));
      if (!supportedProxyScheme(scheme, keyword)) return badScheme(scheme);
      return badPort(err.Root().Message());
    }
    if (!supportedProxyScheme(u->scheme, keyword)) return badScheme(u->scheme);
    host = u->host;
    port = u->port;
  }

  // An address that lacks either a host or a port stops here with the general format message.
  if (host.empty() || port.empty()) return Error::New(kProxyFormatMsg);
  const auto number = util::ParsePort(port);
  // Port 0 parses but is rejected here. The directive prints the parsed number, not the typed
  // text.
  if (!number || *number == 0) return badPort(port);
  host = util::ToLower(trimSpace(host));
  if (!isHostCharset(host)) return util::Errorf("host proxy không hợp lệ: {}", Quote(host));
  // An IPv6 host keeps its brackets: "PROXY ::1:8080" is not a directive any
  // PAC reader can split.
  return fmt::format("{} {}", keyword, util::JoinHostPort(host, std::to_string(*number)));
}

Result<std::string> BuildPACScript(const RoutingSpec& spec, const NanoClock& now) {
  // WarpPort 0 or 80 both become 40000 here, and that same value goes into the comment line and
  // every directive.
  const int port = EffectivePort(spec.WarpPort);
  const std::string warp = warpDirective(port);

  std::string out;
  out.reserve(1024);
  out += kPACMarker;
  out += '\n';
  out += fmt::format("/* mode={} port={} ts={} */\n", printedMode(spec.Mode), port, nowNanos(now));
  // Plain names, loopback and the private IPv4 ranges 10/8, 172.16/12 and 192.168/16 return DIRECT
  // before any mode-specific line, so no entry or rule can send them through a proxy.
  out +=
      "function FindProxyForURL(url, host) {\n"
      "  host = host.toLowerCase();\n"
      "  if (isPlainHostName(host) || host === \"localhost\" || host === \"127.0.0.1\" || "
      "host === \"::1\" ||\n"
      "      shExpMatch(host, \"10.*\") || shExpMatch(host, \"192.168.*\") ||\n"
      "      shExpMatch(host, \"172.1[6-9].*\") || shExpMatch(host, \"172.2[0-9].*\") || "
      "shExpMatch(host, \"172.3[0-1].*\")) {\n"
      "    return \"DIRECT\";\n"
      "  }\n";

  if (spec.Mode == "domains") {
    int written = 0;
    // Blank entries are skipped silently, but any non-blank entry that fails normalisation aborts
    // the whole build with its error.
    for (const std::string& entry : spec.Domains) {
      if (trimSpace(entry).empty()) continue;
      auto host = NormalizeHostPattern(entry);
      if (!host) return host.error();
      entryLine(out, *host, warp);
      ++written;
    }
    // A list with only blank entries is an error rather than a script that sends everything
    // DIRECT.
    if (written == 0)
      return Error::New("hãy nhập ít nhất 1 link hoặc tên miền cho chế độ Theo link");
    out += "  return \"DIRECT\";\n";
  } else if (spec.Mode == "rules") {
    int written = 0;
    for (const RoutingRule& rule : spec.Rules) {
      // Disabled or blank rules are skipped. Lines follow the list order and the script returns on
      // the first match, so with "example.com" direct listed before "a.example.com" warp, the
      // second rule never applies.
      if (!rule.Enabled || trimSpace(rule.Pattern).empty()) continue;
      auto host = NormalizeHostPattern(rule.Pattern);
      if (!host) return host.error();
      std::string directive;
      if (rule.Action == "proxy") {
        auto target = FormatPACProxyTarget(rule.Proxy);
        if (!target)
          return Error::WrapText(
              fmt::format("luật {}: {}", Quote(rule.Pattern), target.error().Message()),
              target.error());
        directive = std::move(*target);
      } else if (rule.Action == "direct") {
        directive = "DIRECT";
      } else {
        // Any action other than "proxy" or "direct", including an empty one, routes through WARP.
        directive = warp;
      }
      entryLine(out, *host, directive);
      ++written;
    }
    if (written == 0) return Error::New("hãy thêm và bật ít nhất 1 luật Link -> IP/Proxy");
    // Only DefaultAction "warp" sends unlisted hosts through WARP; an empty or any other value
    // ends in DIRECT.
    if (spec.DefaultAction == "warp")
      out += fmt::format("  return {};\n", Quote(warp));
    else
      out += "  return \"DIRECT\";\n";
  } else {
    // Mode "all" and any empty or unknown mode send every non-local host through WARP, in line
    // with what printedMode reports.
    out += fmt::format("  return {};\n", Quote(warp));
  }
  out += "}\n";
  return out;
}

Result<std::string> BuildPACHTTPURL(const RoutingSpec& spec, const NanoClock& now) {
  // Built only to validate: the proxy serves the current script whatever
  // the query says.
  if (auto script = BuildPACScript(spec, now); !script) return script.error();
  return fmt::format("http://127.0.0.1:{}{}?mode={}&v={}", EffectivePort(spec.WarpPort), kPACPath,
                     printedMode(spec.Mode), nowNanos(now));
}

ManagedPAC InspectManagedPAC(std::string_view pacURL) {
  // Cheap text checks come before the parse, and the path must then match exactly, so a path such
  // as "/orvantix-proxy.pac.bak" is rejected.
  if (pacURL.size() > 16 && util::HasPrefix(pacURL, kLoopbackPACPrefix) &&
      pacURL.find(kPACPath) != std::string_view::npos) {
    auto u = util::ParseURL(pacURL);
    if (!u || u->path != kPACPath) return {};
    const std::string mode = firstQueryValue(u->query, "mode");
    // A URL without a mode counts as "all", as an empty RoutingSpec mode does. The port is not
    // checked.
    return {true, mode.empty() || mode == "all"};
  }
  if (util::HasPrefix(pacURL, kDataPACPrefix)) {
    auto text = decodeBase64Std(pacURL.substr(kDataPACPrefix.size()));
    if (!text || text->find(kPACMarker) == std::string::npos) return {};
    // The data: form has no query, so the mode is read from the script's second line; the trailing
    // space in "mode=all " ties the match to the end of the mode word.
    return {true, text->find("mode=all ") != std::string::npos};
  }
  return {};
}

std::string EncodeEdgeProxySettings(const EdgeProxySettingsJSON& v) {
  util::Json j = util::Json::object();
  // ProxyMode is always written, even when empty, while the other strings are left out when empty.
  j["ProxyMode"] = v.ProxyMode;
  if (!v.ProxyServer.empty()) j["ProxyServer"] = v.ProxyServer;
  if (!v.ProxyBypassList.empty()) j["ProxyBypassList"] = v.ProxyBypassList;
  if (!v.ProxyPacUrl.empty()) j["ProxyPacUrl"] = v.ProxyPacUrl;
  if (v.ProxyPacMandatory) j["ProxyPacMandatory"] = *v.ProxyPacMandatory;
  return util::DumpJSON(j, -1);
}

std::optional<EdgeProxySettingsJSON> ParseEdgeProxySettings(std::string_view text) {
  auto parsed = util::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const util::Json& j = *parsed;
  EdgeProxySettingsJSON v;
  // The || chain stops at the first field that fails to decode, and any such failure makes the
  // whole text unreadable.
  if (util::DecodeField(j, "ProxyMode", v.ProxyMode) ||
      util::DecodeField(j, "ProxyServer", v.ProxyServer) ||
      util::DecodeField(j, "ProxyBypassList", v.ProxyBypassList) ||
      util::DecodeField(j, "ProxyPacUrl", v.ProxyPacUrl))
    return std::nullopt;
  // A null ProxyPacMandatory counts as absent rather than as a decode failure.
  if (const util::Json* m = util::FindKey(j, "ProxyPacMandatory"); m && !m->is_null()) {
    bool b = false;
    if (util::DecodeValue(*m, "ProxyPacMandatory", b)) return std::nullopt;
    v.ProxyPacMandatory = b;
  }
  return v;
}

Result<std::string> BuildEdgeProxySettingsJSON(const RoutingSpec& spec, const NanoClock& now) {
  auto url = BuildPACHTTPURL(spec, now);
  if (!url) return url.error();
  EdgeProxySettingsJSON v;
  v.ProxyMode = "pac_script";
  v.ProxyPacUrl = std::move(*url);
  v.ProxyPacMandatory = false;
  return EncodeEdgeProxySettings(v);
}

}  // namespace dovrelinth::browser
