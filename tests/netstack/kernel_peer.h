#pragma once
// The kernel's side of the stack tests: a TUN interface that carries the
// stack's packets into this process's private network namespace, and small
// blocking TCP servers there (echo, a byte source, a held connection).
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "netstack/netstack.h"

namespace dovrelinth::netstack::testing {

// The test pattern: byte i of every download.
inline std::uint8_t PatternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// A TUN interface "dvtun0": the kernel is 10.77.0.1/24 and fd77::1/64 on it,
// the stack is expected at 10.77.0.2 and fd77::2.
class TunLink {
 public:
  static std::unique_ptr<TunLink> Create(std::string* why);
  ~TunLink();
  // Says whether a packet from the stack is lost on the way to the kernel.
  using DropFn = std::function<bool(std::span<const std::uint8_t> packet)>;
  // Starts moving packets between the interface and dev (until dev closes),
  // holding each packet towards the stack for delay (a longer round trip),
  // and losing those from the stack that drop picks.
  void Attach(std::shared_ptr<Device> dev,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0), DropFn drop = {});
  // Stops the pumps; call after closing the device.
  void Detach();

 private:
  TunLink() = default;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread to_stack_, from_stack_;
};

// A TCP listener on the kernel side; every connection runs fn on its own
// thread with the connected socket (closed after fn returns).
class KernelServer {
 public:
  using Handler = std::function<void(int fd)>;
  // addr "10.77.0.1" or "fd77::1".
  KernelServer(const std::string& addr, std::uint16_t port, Handler fn);
  ~KernelServer();
  bool ok() const { return fd_ >= 0; }

 private:
  void Loop();
  int fd_ = -1;
  Handler fn_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
};

// Handlers.
void EchoHandler(int fd);
// Reads an 8-byte big-endian count, then sends that many pattern bytes.
void SourceHandler(int fd);

// Blocking helpers on kernel sockets.
bool WriteAll(int fd, const void* data, std::size_t n);
std::size_t ReadFull(int fd, void* data, std::size_t n);

}  // namespace dovrelinth::netstack::testing
