/*
 * Applies settings to real, unconnected TCP sockets and reads the options back from the system to
 * compare them.
 */
#include "component/keepalive/keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::component::keepalive {
namespace {

// Returns -1 when getsockopt fails, because v then keeps its initial value.
int Get(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

TEST(KeepAlive, SettingsReachTheSocket) {
  struct Case {
    int idle, interval;
    bool disable;
    int want_on, want_idle, want_intvl;  // -1: the system default, left untouched
  } cases[] = {
      {30, 15, false, 1, 30, 15},
      {0, 0, false, 1, -1, -1},
      {30, 15, true, 0, -1, -1},
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The defaults are read before ApplyConfig runs, so the -1 rows compare with this system's own
    // values and not with fixed numbers. In the row {30, 15, true} both must survive, since
    // ApplyConfig returns before the timer options once keep-alive is off.
    int def_idle = Get(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    int def_intvl = Get(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    ASSERT_TRUE(ApplyConfig(
        fd, KeepAliveConfig(std::chrono::seconds(c.idle), std::chrono::seconds(c.interval)),
        c.disable));
    EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), c.want_on);
    EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle < 0 ? def_idle : c.want_idle);
    EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_intvl < 0 ? def_intvl : c.want_intvl);
    ::close(fd);
  }
  EXPECT_EQ(KeepAliveConfig({}, {}).count, 0);  // Linux accepts a probe count
}

}  // namespace
}  // namespace orvane::component::keepalive
