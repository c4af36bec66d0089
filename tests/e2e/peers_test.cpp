// Starting a peer program on a free port while other processes take ports too.
#include "tests/e2e/peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace velora::e2e {
namespace {

// A listening TCP socket on 127.0.0.1:port held by this process; -1 when the port is in use.
int ListenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The free port handed to the peer was taken by another process before the peer could bind it:
// the taken port never counts as the peer's, and the peer is started again on a new port.
TEST(StartPeer, StartsAgainWhenThePortWasTakenInBetween) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat not installed";
  int taken = -1, holder = -1;
  int attempts = 0, port = 0;
  Child peer = StartPeer(
      [&](int p) {
        if (++attempts == 1) {  // someone else binds the port first
          taken = p;
          holder = ListenOn(p);
        }
        return Child({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1",
                      "EXEC:/bin/cat"});
      },
      &port);
  ASSERT_GE(holder, 0);
  ASSERT_GT(peer.pid(), 0) << "socat never started";
  EXPECT_EQ(attempts, 2);
  EXPECT_NE(port, taken);
  EXPECT_TRUE(HoldsPort(peer.pid(), port, false));
  EXPECT_FALSE(HoldsPort(peer.pid(), taken, false));
  EXPECT_TRUE(HoldsPort(getpid(), taken, false)) << "the taking process holds it";
  EXPECT_FALSE(HoldsPort(getpid(), taken, true)) << "no UDP socket there";
  ::close(holder);
}

}  // namespace
}  // namespace velora::e2e
