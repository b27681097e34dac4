#pragma once
// Parsing of the WireGuard cross-platform configuration protocol's "set"
// text into a change set, checked as a whole before anything is applied.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "wireguard/crypto.h"
#include "wireguard/netip.h"

namespace dovrelinth::wireguard {

struct PeerChange {
  PublicKey public_key{};
  bool remove = false;
  bool update_only = false;
  bool replace_allowed_ips = false;
  std::optional<SymmetricKey> preshared_key;
  std::optional<std::string> endpoint;
  std::optional<int> persistent_keepalive_interval;  // seconds
  std::vector<IpPrefix> allowed_ips;
};

struct ConfigChange {
  std::optional<PrivateKey> private_key;  // all zeros: remove
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerChange> peers;
};

// Errors carry kind "wireguard.ipc" and read like "IPC error -22: ...".
util::Result<ConfigChange> ParseConfig(std::string_view text);

// 64 lower- or upper-case hexadecimal digits.
bool ParseHexKey(std::string_view hex, std::uint8_t out[32]);
std::string HexKey(const std::uint8_t key[32]);

util::Error IpcError(int code, std::string_view message);
inline constexpr int kIpcErrorInvalid = -22;    // EINVAL
inline constexpr int kIpcErrorPortInUse = -98;  // EADDRINUSE
inline constexpr int kIpcErrorIO = -5;          // EIO

}  // namespace dovrelinth::wireguard
