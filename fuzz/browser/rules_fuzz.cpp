// Feeds arbitrary text to the routing entry parsers and checks what they
// promise: accepted hosts and directives only hold the host character set,
// and any script that builds is recognised as our own.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/pac.h"

namespace {

using namespace dovrelinth;

bool hostChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':'))
      return false;
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  if (auto host = browser::NormalizeHostPattern(in); host.ok()) check(hostChars(*host));

  if (auto d = browser::FormatPACProxyTarget(in); d.ok()) {
    const std::string& s = *d;
    const auto sp = s.find(' ');
    check(sp != std::string::npos);
    const std::string_view kw(s.data(), sp);
    check(kw == "PROXY" || kw == "HTTPS" || kw == "SOCKS5");
    const std::string_view rest(s.data() + sp + 1, s.size() - sp - 1);
    const auto colon = rest.rfind(':');
    check(colon != std::string_view::npos);
    std::string_view host = rest.substr(0, colon);
    // An IPv6 host is bracketed, and only such a host.
    if (host.find(':') != std::string_view::npos) {
      check(host.size() > 2 && host.front() == '[' && host.back() == ']');
      host = host.substr(1, host.size() - 2);
    }
    check(hostChars(host));
    const int port = std::atoi(std::string(rest.substr(colon + 1)).c_str());
    check(port >= 1 && port <= 65535);
  }

  (void)browser::InspectManagedPAC(in);
  (void)browser::ParseEdgeProxySettings(in);

  // The same text as a rule with a proxy, and as a domain entry.
  browser::RoutingSpec spec{"rules", 40000, {}, {{"id", in, "proxy", in, true}}, "warp"};
  for (int pass = 0; pass < 2; ++pass) {
    auto script = browser::BuildPACScript(spec, [] { return std::int64_t{1}; });
    if (script.ok()) {
      check(script->rfind("/* Orvantix-1111 */\n", 0) == 0);
      std::string b64(sodium_base64_ENCODED_LEN(script->size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
      sodium_bin2base64(b64.data(), b64.size(),
                        reinterpret_cast<const unsigned char*>(script->data()), script->size(),
                        sodium_base64_VARIANT_ORIGINAL);
      b64.resize(b64.size() - 1);
      const auto pac =
          browser::InspectManagedPAC("data:application/x-ns-proxy-autoconfig;base64," + b64);
      check(pac.Managed && !pac.AllMode);
    }
    spec = browser::RoutingSpec{"domains", 40000, {in}};
  }
  return 0;
}
