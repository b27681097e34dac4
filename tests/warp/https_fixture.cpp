#include "https_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "util/fs.h"

#ifndef DV_TEST_SOURCE_DIR
#error "DV_TEST_SOURCE_DIR must point at tests/warp"
#endif

namespace dovrelinth::testfix {
namespace fs = std::filesystem;
namespace {

std::string MakeTempDir(const char* tag) {
  // mkdtemp replaces the trailing XXXXXX in place, which the writable data() of std::string
  // allows.
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Output is discarded and any nonzero status throws, so a missing openssl fails the first fixture
// that needs certificates.
void Run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + cmd);
}

// One CA and one server certificate per test process.
struct Certs {
  std::string dir, ca, cert, key;
  Certs() {
    dir = MakeTempDir("dv-testca");
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    const std::string d = dir;
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=dv-test-ca -keyout " + d +
        "/ca.key -out " + ca);
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\n";
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + key + " -out " + d +
        "/server.csr");
    Run("openssl x509 -req -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + cert);
  }
  ~Certs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A function-local static: built on first use, only once even with several threads, and its
// directory removed at exit.
Certs& TheCerts() {
  static Certs c;
  return c;
}

}  // namespace

std::string FakeHTTPS::CAFile() { return TheCerts().ca; }

FakeHTTPS::FakeHTTPS(const util::Json& config) {
  Certs& certs = TheCerts();
  setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  dir_ = MakeTempDir("dv-fakehttps");
  const std::string cfg = dir_ + "/config.json";
  std::ofstream(cfg) << util::DumpJSON(config);
  const std::string log = dir_ + "/log.jsonl";
  // The empty log exists before the child starts, so Requests can read it before any request
  // arrives.
  std::ofstream(log).close();
  const std::string script = std::string(DV_TEST_SOURCE_DIR) + "/fake_https.py";

  int in[2], out[2];
  // On a failed pipe the fixture keeps port 0, so ok() reports false.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execlp("python3", "python3", script.c_str(), cfg.c_str(), certs.cert.c_str(), certs.key.c_str(),
           log.c_str(), static_cast<char*>(nullptr));
    // Exit status 127 makes a failed exec visible to waitpid.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  FILE* f = fdopen(out[0], "r");
  char line[128];
  // The child prints one "https N" line, plus "socks5 N" when the config asks for the relay; if
  // the child dies first, fgets fails and the ports stay 0.
  const int want = config.value("socks5", false) ? 2 : 1;
  for (int i = 0; i < want && f && fgets(line, sizeof line, f); ++i) {
    int p = 0;
    if (std::sscanf(line, "https %d", &p) == 1) port_ = p;
    if (std::sscanf(line, "socks5 %d", &p) == 1) socksPort_ = p;
  }
  if (f) fclose(f);
}

FakeHTTPS::~FakeHTTPS() {
  // Closing stdin first gives the script an end of input before the SIGTERM, and waitpid then
  // reaps the child.
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string FakeHTTPS::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<util::Json> FakeHTTPS::Requests() const {
  std::vector<util::Json> out;
  std::ifstream in(dir_ + "/log.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = util::ParseJSON(line);
    // Lines that do not parse as JSON are skipped.
    if (j) out.push_back(*j);
  }
  return out;
}

}  // namespace dovrelinth::testfix
