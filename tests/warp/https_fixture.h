#pragma once
// A scripted HTTPS server (and optional SOCKS5 relay) on 127.0.0.1, trusted
// through a test CA that SSL_CERT_FILE points at.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/json.h"

namespace dovrelinth::testfix {

class FakeHTTPS {
 public:
  // config: {"routes": {"/path": [{"status":..., "body":..., "repeat":...,
  // "delay":...}, ...]}, "socks5": bool}. Sets SSL_CERT_FILE to the test CA.
  explicit FakeHTTPS(const util::Json& config);
  ~FakeHTTPS();
  FakeHTTPS(const FakeHTTPS&) = delete;
  FakeHTTPS& operator=(const FakeHTTPS&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  int socksPort() const { return socksPort_; }
  // https://127.0.0.1:PORT (the certificate names 127.0.0.1 and localhost).
  std::string base() const;
  // Every request seen so far, in order of arrival.
  std::vector<util::Json> Requests() const;
  static std::string CAFile();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  int socksPort_ = 0;
};

}  // namespace dovrelinth::testfix
