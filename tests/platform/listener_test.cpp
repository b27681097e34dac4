// A listener set to accept on first data hands over a connection only once
// its client has sent something.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace dovrelinth::platform {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(AcceptOnFirstData, ConnectionWaitsForItsFirstByte) {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)};
  ASSERT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  AcceptOnFirstData(static_cast<std::uintptr_t>(listener.fd));
  ASSERT_EQ(::listen(listener.fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Fd client{::socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On loopback the handshake has ended when connect returns: a plain
  // listener would have the connection ready now.
  Fd early{::accept(listener.fd, nullptr, nullptr)};
  EXPECT_LT(early.fd, 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;

  ASSERT_EQ(::write(client.fd, "x", 1), 1);
  pollfd p{listener.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  Fd server{::accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(server.fd, 0);
  char c = 0;
  EXPECT_EQ(::read(server.fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

}  // namespace
}  // namespace dovrelinth::platform
