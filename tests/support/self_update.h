#pragma once
// Helpers for tests in which a running program replaces itself with a
// release served from loopback (the update test of tests/process and the
// release proof of tests/package). Header-only: the tests that include it
// link OpenSSL's libcrypto for the hash.
#include <signal.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "program_runner.h"
#include "test_server.h"

namespace dovrelinth::testsupport {

// A whole file's bytes ("" when it cannot be read).
inline std::string FileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// SHA-256 in lower-case hex, as update manifests carry it.
inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A program copied to root/app/dovrelinth, a folder a user owns, so that it
// may replace itself there; root is its sandbox (program_runner.h). What still runs from that copy
// when the scope ends is killed: a check that failed half-way leaves nothing behind (each such
// process was started by the test, directly or by the program).
class SandboxedProgram {
 public:
  SandboxedProgram(const std::filesystem::path& root, const std::filesystem::path& from)
      : root_(root), exe_(root / "app" / "dovrelinth") {
    std::filesystem::create_directories(exe_.parent_path());
    std::filesystem::copy_file(from, exe_);
  }
  ~SandboxedProgram() {
    for (int pid : PidsRunning(exe_)) ::kill(pid, SIGKILL);
    (void)WaitNoneRunning(exe_, 10s);
  }
  SandboxedProgram(const SandboxedProgram&) = delete;
  SandboxedProgram& operator=(const SandboxedProgram&) = delete;

  const std::filesystem::path& Exe() const { return exe_; }

  // How to start it without a window, trusting ca and asking manifestURL for
  // updates.
  ProgramRunner::Options UpdatingFrom(const TestCA& ca, const std::string& manifestURL) const {
    return {.exe = exe_,
            .root = root_,
            .args = {"--no-window"},
            .env = {{"SSL_CERT_FILE", ca.ca().string()}, {"DOVRELINTH_UPDATE_URL", manifestURL}}};
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path exe_;
};

}  // namespace dovrelinth::testsupport
