#include "warp/bind.h"

#include "wireguard/udp_bind.h"

namespace dovrelinth::warp {
namespace {

// Message types that carry the reserved bytes: handshake initiation and
// response, cookie reply, transport data.
bool IsStampedType(std::span<const std::uint8_t> msg) {
  return msg.size() >= 4 && msg[0] >= 1 && msg[0] <= 4;
}

// Its own type, so that neither transport takes the other's endpoints.
class WarpEndpoint final : public wireguard::UdpEndpoint {
 public:
  using UdpEndpoint::UdpEndpoint;
};

class WarpFlavor final : public wireguard::UdpFlavorOf<WarpEndpoint> {
 public:
  explicit WarpFlavor(ReservedBytes reserved) : reserved_(reserved) {}

  bool WantsIPv6() const override { return false; }

  std::size_t RewriteHead(std::span<const std::uint8_t> msg,
                          wireguard::UdpHead& head) const override {
    if (reserved_ == ReservedBytes{} || !IsStampedType(msg)) return 0;
    head[0] = msg[0];
    head[1] = reserved_[0];
    head[2] = reserved_[1];
    head[3] = reserved_[2];
    return 4;
  }

  void OnReceive(std::span<std::uint8_t> msg) const override {
    if (IsStampedType(msg)) msg[1] = msg[2] = msg[3] = 0;
  }

 private:
  const ReservedBytes reserved_;
};

}  // namespace

std::unique_ptr<wireguard::Bind> NewWarpUDPBind(ReservedBytes reserved) {
  return wireguard::NewUdpBind(std::make_shared<const WarpFlavor>(reserved));
}

}  // namespace dovrelinth::warp
