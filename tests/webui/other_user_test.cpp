// The web UI serves only the OS user who runs it: a connection from a
// process of another user on the same machine is closed without a reply.
// Needs root, to make a throw-away user and connect as that user.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "runtime/runtime.h"
#include "webui/server.h"

using namespace dovrelinth;
using namespace std::chrono_literals;

namespace {

class NoBackend : public webui::Backend {
 public:
  util::Json GetSnapshot() override { return util::Json::object(); }
  std::string GetLogsText() override { return ""; }
  webui::OpResult InstallWarp() override { return {}; }
  webui::OpResult Enable() override { return {}; }
  webui::OpResult Disable() override { return {}; }
  webui::OpResult ResetRecovery() override { return {}; }
  webui::OpResult RunDiagnostics() override { return {}; }
  webui::OpResult UpdateSettings(const util::Json&) override { return {}; }
  util::Error OpenBrowser(const std::string&, bool) override { return {}; }
  util::Error OpenOrvantix() override { return {}; }
  webui::OpResult CheckForUpdate() override { return {}; }
  webui::OpResult ApplyUpdate() override { return {}; }
  util::Error OpenUpdatePage() override { return {}; }
  void SetEventSink(std::function<void(const std::string&, const util::Json&)>) override {}
  void SetWebQuit(std::function<void()>) override {}
};

// A system user made for the test and removed after it.
class ThrowAwayUser {
 public:
  ThrowAwayUser() {
    name_ = fmt::format("dvweb{}", std::random_device{}() % 1000000);
    if (std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ +
                     " >/dev/null 2>&1")
                        .c_str()) != 0)
      return;
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      made_ = true;
    }
  }
  ~ThrowAwayUser() {
    if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool made() const { return made_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// In a child running as uid/gid: connects to the server, sends request and
// reads until the server closes. The bytes that came back, or -1 when the
// child could not connect.
long AnswerAsUser(uid_t uid, gid_t gid, int port, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return -2;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    long got = -1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        got = 0;
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20000) <= 0) break;
          char buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got += n;
        }
      }
    }
    (void)!::write(out[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(out[1]);
  long got = -3;
  if (pid < 0 || ::read(out[0], &got, sizeof got) != sizeof got) got = -3;
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return got;
}

}  // namespace

TEST(OtherUserTest, ConnectionsOfAnotherUserAreClosedUnanswered) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the test makes a second OS user and connects as that user";
  ThrowAwayUser other;
  if (!other.made()) GTEST_SKIP() << "useradd could not make a throw-away user";

  NoBackend backend;
  webui::FileTree files{{"frontend/dist/index.html", "<head>\n  </head>"}};
  runtime::Runtime rt;
  auto server = webui::Server::NewServer(backend, files, rt);
  ASSERT_TRUE(server) << server.error();
  auto url = (*server)->Start();
  ASSERT_TRUE(url) << url.error();
  const int port = std::stoi(url->substr(url->rfind(':') + 1));

  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string post =
      "POST /api/disable HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "X-Dovrelinth-Token: " +
      (*server)->Token() + "\r\nContent-Length: 0\r\n\r\n";
  // Not a byte of the page (and so of its token), nor of any answer.
  EXPECT_EQ(AnswerAsUser(other.uid(), other.gid(), port, page), 0);
  EXPECT_EQ(AnswerAsUser(other.uid(), other.gid(), port, post), 0);
  // The user who runs the server is served, from a child process as well.
  EXPECT_GT(AnswerAsUser(::geteuid(), ::getegid(), port, page), 0);
  auto c = proxy::testing::Client::Connect("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  c->Send(page);
  EXPECT_EQ(c->ReadToEnd(20s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}
