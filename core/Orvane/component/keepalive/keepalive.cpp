/*
 * Builds keep-alive settings and writes them to a TCP socket with setsockopt. KeepAliveConfig
 * picks the probe count from a cached test of the system, and ApplyConfig turns a Config into
 * socket options, stopping at the first failure. Options set before that failure stay in force.
 */
#include "component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace orvane::component::keepalive {

namespace {
// Reads errno, so it has to run right after the failed setsockopt, before another call can
// overwrite it.
Error SetOptErr(const char* what) {
  return Error::FromCode(std::error_code(errno, std::system_category()),
                         std::string("setsockopt ") + what + ": " +
                             std::error_code(errno, std::system_category()).message());
}

// Whether the system accepts a keep-alive probe count, asked once per process.
bool CountSupported() {
  static const bool supported = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // the question only matters on old Windows
    int one = 1;
    // Only ENOPROTOOPT counts as "not supported"; other failures still give true. The test reads
    // errno before close can change it.
    bool ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
    ::close(fd);
    return ok;
  }();
  return supported;
}
}  // namespace

Config KeepAliveConfig(std::chrono::seconds idle, std::chrono::seconds interval) {
  // Neither 0 nor -1 passes the count > 0 test in ApplyConfig, so a Config built here leaves
  // TCP_KEEPCNT untouched.
  return Config{true, idle, interval, CountSupported() ? 0 : -1};
}

Status ApplyConfig(int fd, const Config& c, bool disable) {
  int on = (disable || !c.enable) ? 0 : 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return Fail(SetOptErr("SO_KEEPALIVE"));
  }
  if (!on) return Ok();
  if (c.idle.count() > 0) {
    int v = static_cast<int>(c.idle.count());
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v) != 0) {
      return Fail(SetOptErr("TCP_KEEPIDLE"));
    }
  }
  if (c.interval.count() > 0) {
    int v = static_cast<int>(c.interval.count());
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v) != 0) {
      return Fail(SetOptErr("TCP_KEEPINTVL"));
    }
  }
  if (c.count > 0) {
    int v = c.count;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v, sizeof v) != 0) {
      return Fail(SetOptErr("TCP_KEEPCNT"));
    }
  }
  return Ok();
}

}  // namespace orvane::component::keepalive
