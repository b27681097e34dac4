#pragma once
// The loopback proxy the browsers talk to: SOCKS5 (CONNECT, no
// authentication), HTTP CONNECT, plain HTTP forwarding and the PAC script,
// all on one port of 127.0.0.1. Every outgoing connection is made by the dial
// function it is given; it logs nothing and reports nothing upward.
#include <chrono>
#include <memory>
#include <string>

#include "net/dial.h"
#include "util/error.h"

namespace dovrelinth::proxy {

struct LocalProxyOptions {
  // Where the server's tasks run (the runtime's I/O pool); required.
  asio::any_io_executor executor;
  // How long a client may take, from its connection to the start of the
  // relay, before it is dropped.
  std::chrono::steady_clock::duration clientDeadline = std::chrono::seconds(20);
  // Time limit of each outgoing dial.
  std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(15);
  // How long Close waits for the connection tasks to end.
  std::chrono::steady_clock::duration closeWait = std::chrono::seconds(2);
};

class LocalProxyServer {
 public:
  // Closes the server. Relays still running go on until their peers close.
  ~LocalProxyServer();
  LocalProxyServer(const LocalProxyServer&) = delete;
  LocalProxyServer& operator=(const LocalProxyServer&) = delete;

  // The listener's local address, such as "127.0.0.1:40000".
  const std::string& Addr() const { return addr_; }
  // The next PAC request is answered with text; connections already being
  // served are not affected. Safe from any thread.
  void SetPACScript(std::string text);
  // Stops accepting, aborts dials in progress and waits (at most closeWait)
  // for the connection tasks that have not begun relaying; relays already
  // running are neither interrupted nor waited for.
  // Returns the listener's close error. Idempotent.
  util::Error Close();

  struct Impl;

 private:
  friend util::Result<std::unique_ptr<LocalProxyServer>> StartLocalProxyServer(int,
                                                                               net::DialContextFunc,
                                                                               std::string,
                                                                               LocalProxyOptions);
  LocalProxyServer() = default;

  std::string addr_;
  std::shared_ptr<Impl> impl_;
};

// Listens on 127.0.0.1:port (port 0 picks a free one) and starts accepting
// on opts.executor.
util::Result<std::unique_ptr<LocalProxyServer>> StartLocalProxyServer(int port,
                                                                      net::DialContextFunc dialFn,
                                                                      std::string pacScript,
                                                                      LocalProxyOptions opts = {});

}  // namespace dovrelinth::proxy
