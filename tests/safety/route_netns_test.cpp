// The route guard against a real routing table: each test runs in a network
// namespace of its own (on the test thread only), whose default route it moves.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>

#include "safety/rdp_guard.h"

// The environment is passed to posix_spawnp, so each ip command inherits this process's
// environment.
extern char** environ;

namespace dovrelinth::safety {
namespace {

// Runs a command (no shell) in the namespace of the calling thread.
int run(std::vector<std::string> args) {
  // argv points into the strings of args. This holds only while args, a by-value parameter, lives
  // through the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp looks argv[0] up on PATH. A failed spawn returns -1, the same as an abnormal
  // exit.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal returns -1, so the ip() assertion fails for it as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits on single spaces with no quoting, so no argument can contain a space. For example, "link
// set lo up" runs ip link set lo up.
void ip(const std::string& line) {
  std::vector<std::string> args{"ip"};
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    args.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  // The failed assertion marks the test failed and returns from this helper only. The calling test
  // body goes on.
  ASSERT_EQ(run(args), 0) << "ip " << line;
}

class RouteNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handle to the thread's current namespace is taken before unshare, so TearDown can move
    // this thread back. unshare affects only the calling thread, which is why the paths use
    // thread-self.
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (orig_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "network namespaces unavailable (need CAP_SYS_ADMIN): " << strerror(errno);
    }
    // entered_ is set only after unshare succeeded, so TearDown calls setns only when the thread
    // really moved.
    entered_ = true;
    // A skip here happens after entering the namespace. TearDown still runs and restores the
    // original namespace.
    if (run({"ip", "-V"}) != 0) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    ip("link set lo up");
    // Each device is one end of a veth pair with a "-p" peer. Both ends are brought up, because a
    // veth end has no carrier until its peer is up.
    for (const char* dev : {"ethA", "ethB", "warp0"}) {
      ip(std::string("link add ") + dev + " type veth peer name " + dev + "-p");
      ip(std::string("link set ") + dev + " up");
      ip(std::string("link set ") + dev + "-p up");
    }
    ip("addr add 10.10.0.2/24 dev ethA");
    ip("addr add 10.20.0.2/24 dev ethB");
    ip("addr add 10.30.0.2/24 dev warp0");
    // Each device gets its own /24, and this route via ethA with metric 100 is the baseline that
    // every test captures first.
    ip("route add default via 10.10.0.1 dev ethA metric 100");
  }
  void TearDown() override {
    // The namespace goes away with its last user, and with it the links.
    if (entered_) {
      EXPECT_EQ(::setns(orig_, CLONE_NEWNET), 0);
    }
    if (orig_ >= 0) ::close(orig_);
  }
  // if_nametoindex returns 0 for an unknown name, and that 0 would then fail the index
  // comparisons.
  static int index(const char* dev) { return static_cast<int>(if_nametoindex(dev)); }

  int orig_ = -1;
  bool entered_ = false;
};

TEST_F(RouteNetns, CapturesTheDefaultRoute) {
  auto r = CaptureDefaultRoute();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->InterfaceIndex, index("ethA"));
  EXPECT_EQ(r->InterfaceName, "ethA");
  EXPECT_EQ(r->NextHop, "10.10.0.1");
  EXPECT_EQ(r->Metric, 100u);
  EXPECT_FALSE(r->IsTunnel);

  // A default route with no via is on-link, which the capture reports as the next hop 0.0.0.0.
  ip("route replace default dev ethB");
  r = CaptureDefaultRoute();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->NextHop, "0.0.0.0") << "an on-link route has no gateway";
  EXPECT_EQ(r->InterfaceName, "ethB");
}

TEST_F(RouteNetns, VerdictsFollowTheRoute) {
  auto base = CaptureDefaultRoute();
  ASSERT_TRUE(base.ok()) << base.error();
  const auto a = index("ethA"), b = index("ethB");

  // The steps are cumulative and are applied in order to the same namespace. Each one is compared
  // against the first baseline, not against the step before it.
  struct Step {
    const char* change;  // ip arguments, applied in order
    bool safe;
    std::string reason;
  } steps[] = {
      {"route change default via 10.10.0.1 dev ethA metric 100", true,
       "Tuyến mặc định giữ nguyên (ethA · GW 10.10.0.1)"},
      {"route replace default via 10.10.0.254 dev ethA metric 100", false,
       "Gateway mặc định thay đổi: 10.10.0.1 -> 10.10.0.254"},
      {"route replace default via 10.10.0.1 dev ethB metric 100 onlink", false,
       fmt::format("Card mạng tuyến mặc định thay đổi: #{} (ethA) -> #{} (ethB)", a, b)},
      {"route replace default via 10.20.0.1 dev ethB metric 100", false,
       "Gateway mặc định thay đổi: 10.10.0.1 -> 10.20.0.1"},
      {"route replace default via 10.10.0.1 dev warp0 metric 100 onlink", false,
       "Default route bị chuyển qua tunnel \"warp0\" (10.10.0.1)"},
      {"route replace default dev warp0 metric 100", false,
       "Default route bị chuyển qua tunnel \"warp0\" (0.0.0.0)"},
      {"route replace default via 10.10.0.1 dev ethA metric 100", true,
       "Tuyến mặc định giữ nguyên (ethA · GW 10.10.0.1)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.change);
    ip(s.change);
    // CheckAgainstBaseline captures the current route itself, evaluates it, and stamps the time.
    GuardCheck c = CheckAgainstBaseline(*base);
    EXPECT_FALSE(c.Err) << c.Err;
    EXPECT_EQ(c.Status.Safe, s.safe);
    EXPECT_EQ(c.Status.Reason, s.reason);
    EXPECT_EQ(c.Status.Baseline, *base);
    EXPECT_TRUE(c.Status.Current.has_value());
    // CheckedAt is two digits each for hours, minutes and seconds, separated by colons.
    EXPECT_TRUE(std::regex_match(c.Status.CheckedAt, std::regex(R"(\d\d:\d\d:\d\d)")))
        << c.Status.CheckedAt;
  }
}

TEST_F(RouteNetns, MetricChangeAloneStaysSafe) {
  auto base = CaptureDefaultRoute();
  ASSERT_TRUE(base.ok()) << base.error();
  // Deleting first leaves a single default route. The kernel also keys routes on their metric, so
  // a replace with metric 300 would add a second route beside the metric-100 one.
  ip("route del default");
  ip("route add default via 10.10.0.1 dev ethA metric 300");
  GuardCheck c = CheckAgainstBaseline(*base);
  ASSERT_FALSE(c.Err) << c.Err;
  EXPECT_TRUE(c.Status.Safe) << c.Status.Reason;
  ASSERT_TRUE(c.Status.Current.has_value());
  EXPECT_EQ(c.Status.Current->Metric, 300u);
}

TEST_F(RouteNetns, DeletedRouteIsUnsafeWithTheKernelCode) {
  auto base = CaptureDefaultRoute();
  ASSERT_TRUE(base.ok()) << base.error();
  ip("route del default");

  // With no default route the capture fails, and it carries the kernel's errno both in its message
  // and in Code().
  auto r = CaptureDefaultRoute();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "GetBestRoute failed with error code 101");  // ENETUNREACH
  EXPECT_EQ(r.error().Code().value(), ENETUNREACH);

  // A failed capture still yields a full check: Err is set, the verdict is unsafe, the baseline is
  // kept, Current is empty and the time is stamped.
  GuardCheck c = CheckAgainstBaseline(*base);
  ASSERT_TRUE(c.Err);
  EXPECT_EQ(c.Err.Message(), "GetBestRoute failed with error code 101");
  EXPECT_FALSE(c.Status.Safe);
  EXPECT_EQ(c.Status.Reason,
            "Không đọc được bảng định tuyến: GetBestRoute failed with error code 101");
  EXPECT_EQ(c.Status.Baseline, *base);
  EXPECT_FALSE(c.Status.Current.has_value());
  EXPECT_TRUE(std::regex_match(c.Status.CheckedAt, std::regex(R"(\d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace dovrelinth::safety
