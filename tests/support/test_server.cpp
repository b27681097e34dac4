/*
 * Makes a throw-away CA with the openssl command line and runs https_server.py as a child process
 * serving the JSON routes file. The constructor writes the routes first, forks the server with its
 * standard output on a pipe, and reads the port it prints; a child that prints no number makes the
 * constructor throw. SetRoutes replaces the file through a rename so tests can change answers
 * between requests, and Requests reads the log the server keeps beside the routes file, one JSON
 * object a line.
 */
#include "test_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#ifndef DV_TEST_SUPPORT_DIR
#error "DV_TEST_SUPPORT_DIR must be defined"
#endif

namespace fs = std::filesystem;

namespace dovrelinth::testsupport {

int Run(const std::string& cmd) {
  // A shell that was killed by a signal or did not exit normally yields -1 instead of an exit
  // code.
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TestCA::TestCA(const fs::path& dir, std::vector<std::string> names, std::vector<std::string> ips)
    : dir_(dir) {
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + ("DNS:" + n);
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + ("IP:" + i);
  const std::string d = dir_.string();
  const std::string cmd = fmt::format(
      "cd '{0}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Dovrelinth Test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=test' "
      ">/dev/null 2>&1 && printf 'subjectAltName={1}\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 -extfile ext.cnf >/dev/null 2>&1",
      d, san);
  // The steps are chained with &&, so the first failing openssl call makes the whole command
  // nonzero.
  if (Run(cmd) != 0) throw std::runtime_error("openssl failed to make the test CA");
}

ScriptedServer::ScriptedServer(const fs::path& dir, const util::Json& routes, const TestCA* tls)
    : routes_(dir / fmt::format("routes-{}.json", static_cast<const void*>(this))), tls_(tls) {
  // Written before the fork so the file exists when the server starts reading it.
  SetRoutes(routes);
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
  const std::string script = std::string(DV_TEST_SUPPORT_DIR) + "/https_server.py";
  std::vector<std::string> args = {"python3", script, routes_.string()};
  if (tls) {
    args.insert(args.end(), {"--cert", tls->cert().string(), "--key", tls->key().string()});
  }
  pid_ = ::fork();
  // In the child, standard output becomes the pipe's write end so the printed port reaches the
  // parent.
  if (pid_ == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  FILE* f = ::fdopen(pipefd[0], "r");
  // The first integer the server prints is taken as its port.
  if (!f || std::fscanf(f, "%d", &port_) != 1) {
    if (f) std::fclose(f);
    throw std::runtime_error("test server did not start");
  }
  std::fclose(f);
}

ScriptedServer::~ScriptedServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ScriptedServer::url(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

void ScriptedServer::SetRoutes(const util::Json& routes) {
  // Writing to a temporary file and renaming it over the routes file means the server never reads
  // a half-written file.
  const fs::path tmp = routes_.string() + ".tmp";
  {
    std::ofstream out(tmp);
    out << routes.dump();
  }
  fs::rename(tmp, routes_);
}

std::vector<util::Json> ScriptedServer::Requests() const {
  std::vector<util::Json> out;
  std::ifstream in(routes_.string() + ".log");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(util::Json::parse(line));
  return out;
}

}  // namespace dovrelinth::testsupport
