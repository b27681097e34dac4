/*
 * Turns the text of a configuration "set" operation into a ConfigChange, one key=value line at a
 * time. Lines before the first public_key set device fields, and later lines apply to the peer
 * added most recently. The first bad line returns an IPC error with code kIpcErrorInvalid, and no
 * partial change is returned. Helpers convert 32-byte keys to and from hex.
 */
#include "wireguard/uapi.h"

#include <charconv>

#include "util/format.h"

namespace dovrelinth::wireguard {

namespace {

template <typename T>
bool parseNumber(std::string_view s, T max, T& out) {
  // Longer strings are refused before parsing. Ten digits always fit in unsigned long long, and
  // max does the real bounding.
  if (s.empty() || s.size() > 10) return false;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must consume the whole string, so "80x" fails. A value above max fails, for example
  // 70000 as a port.
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = T(v);
  return true;
}

}  // namespace

util::Error IpcError(int code, std::string_view message) {
  return util::Error::Kind("wireguard.ipc", fmt::format("IPC error {}: {}", code, message));
}

bool ParseHexKey(std::string_view hex, std::uint8_t out[32]) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = util::HexDigitValue(hex[2 * i]);
    const int lo = util::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The output is wiped on a bad digit, so no half-parsed key is left in out.
      Wipe(out, 32);
      return false;
    }
    // For example, the digits "a1" give 0xa1, which is 161.
    out[i] = std::uint8_t(hi << 4 | lo);
  }
  return true;
}

std::string HexKey(const std::uint8_t key[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 32; ++i) {
    // High nibble first, in lower case.
    s[2 * i] = kDigits[key[i] >> 4];
    s[2 * i + 1] = kDigits[key[i] & 15];
  }
  return s;
}

util::Result<ConfigChange> ParseConfig(std::string_view text) {
  ConfigChange c;
  PeerChange* peer = nullptr;
  auto invalid = [](std::string msg) { return IpcError(kIpcErrorInvalid, msg); };

  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still processed, and text then becomes empty.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Any text after the blank line is ignored.
    if (line.empty()) break;  // a blank line ends the operation
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return invalid(fmt::format("failed to parse line {}", util::Quote(line)));
    const std::string_view key = line.substr(0, eq);
    // The split is at the first '=', so the value may itself contain '='.
    const std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      PeerChange p;
      if (!ParseHexKey(value, p.public_key.data()))
        return invalid("failed to get peer by public key: invalid key");
      c.peers.push_back(std::move(p));
      // peer is re-pointed after every push_back, because growing c.peers can move earlier
      // elements.
      peer = &c.peers.back();
      continue;
    }
    // No public_key line has been seen yet, so the key belongs to the device.
    if (!peer) {  // device keys
      if (key == "private_key") {
        PrivateKey k;
        if (!ParseHexKey(value, k.data())) return invalid("failed to set private_key: invalid key");
        c.private_key = k;
      } else if (key == "listen_port") {
        std::uint16_t port = 0;
        if (!parseNumber<std::uint16_t>(value, 65535, port))
          return invalid(fmt::format("failed to parse listen_port: {}", util::Quote(value)));
        c.listen_port = port;
      } else if (key == "fwmark") {
        std::uint32_t mark = 0;
        // An empty value is accepted and leaves mark at 0.
        if (!value.empty() && !parseNumber<std::uint32_t>(value, 0xffffffffu, mark))
          return invalid(fmt::format("invalid fwmark: {}", util::Quote(value)));
        c.fwmark = mark;
      } else if (key == "replace_peers") {
        // Only "true" is accepted. Any other value, "false" included, is an error.
        if (value != "true")
          return invalid(
              fmt::format("failed to set replace_peers, invalid value: {}", util::Quote(value)));
        c.replace_peers = true;
      } else {
        return invalid(fmt::format("invalid UAPI device key: {}", util::Quote(key)));
      }
      continue;
    }
    // peer keys
    if (key == "update_only") {
      if (value != "true")
        return invalid(
            fmt::format("failed to set update only, invalid value: {}", util::Quote(value)));
      peer->update_only = true;
    } else if (key == "remove") {
      if (value != "true")
        return invalid(fmt::format("failed to set remove, invalid value: {}", util::Quote(value)));
      peer->remove = true;
    } else if (key == "preshared_key") {
      SymmetricKey k;
      if (!ParseHexKey(value, k.data())) return invalid("failed to set preshared key: invalid key");
      peer->preshared_key = k;
    } else if (key == "endpoint") {
      auto ap = AddrPort::Parse(value);
      if (!ap)
        return invalid(
            fmt::format("failed to set endpoint {}: {}", util::Quote(value), ap.error().Message()));
      // The text is kept as written once it parses. The parsed address is discarded.
      peer->endpoint = std::string(value);
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t secs = 0;
      if (!parseNumber<std::uint16_t>(value, 65535, secs))
        return invalid(
            fmt::format("failed to set persistent keepalive interval: {}", util::Quote(value)));
      // Stored in seconds, from 0 to 65535.
      peer->persistent_keepalive_interval = secs;
    } else if (key == "replace_allowed_ips") {
      if (value != "true")
        return invalid(
            fmt::format("failed to replace allowedips, invalid value: {}", util::Quote(value)));
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      auto p = IpPrefix::Parse(value);
      if (!p) return invalid(fmt::format("failed to set allowed ip: {}", p.error().Message()));
      // Prefixes accumulate in order of appearance.
      peer->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      // Checked only. Nothing is stored.
      if (value != "1")
        return invalid(fmt::format("invalid protocol version: {}", util::Quote(value)));
    } else {
      return invalid(fmt::format("invalid UAPI peer key: {}", util::Quote(key)));
    }
  }
  return c;
}

}  // namespace dovrelinth::wireguard
