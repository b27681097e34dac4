#pragma once
// Test helpers: a throw-away certificate authority and a scripted local
// HTTP(S) server (tests/support/https_server.py) on 127.0.0.1.
#include <filesystem>
#include <string>
#include <vector>

#include "test_env.h"
#include "util/json.h"

namespace dovrelinth::testsupport {

// A CA and one server certificate for the given DNS names / IP addresses,
// made with the openssl command. ca() is the PEM file to trust (for
// example through SSL_CERT_FILE).
class TestCA {
 public:
  explicit TestCA(const std::filesystem::path& dir, std::vector<std::string> names = {"localhost"},
                  std::vector<std::string> ips = {"127.0.0.1"});
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert() const { return dir_ / "server.pem"; }
  std::filesystem::path key() const { return dir_ / "server.key"; }

 private:
  std::filesystem::path dir_;
};

// Runs https_server.py with a routes file that tests may rewrite at any time.
class ScriptedServer {
 public:
  // tls: serve HTTPS with the CA's server certificate.
  ScriptedServer(const std::filesystem::path& dir, const util::Json& routes,
                 const TestCA* tls = nullptr);
  ~ScriptedServer();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void SetRoutes(const util::Json& routes);
  // The requests received so far (method, path, headers, body).
  std::vector<util::Json> Requests() const;

 private:
  std::filesystem::path routes_;
  bool tls_ = false;
  int pid_ = -1;
  int port_ = 0;
};

// Runs a shell command and returns its exit status.
int Run(const std::string& cmd);

}  // namespace dovrelinth::testsupport
