#include "platform/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace velora::platform {
namespace {

// A TCP socket bound to the address (any port the kernel picks, or `port`), listening or not.
struct Sock {
  Sock(int family, const char* address, uint16_t port, bool listen) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    }
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && (!listen || ::listen(fd, 4) == 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    this->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Sock() { ::close(fd); }
  int fd = -1;
  bool ok = false;
  uint16_t port = 0;
};

// Each row: where a socket of this process listens, and whether a connection to 127.0.0.1 on its
// port could reach it.
TEST(SockOwner, TheListenersThatALoopbackConnectionReachesAreFoundWithTheirOwner) {
  const struct Row {
    int family;
    const char* address;
    bool listen;
    bool reaches;
  } rows[] = {
      {AF_INET, "127.0.0.1", true, true},  {AF_INET, "0.0.0.0", true, true},
      {AF_INET6, "::", true, true},        {AF_INET6, "::ffff:127.0.0.1", true, true},
      {AF_INET6, "::1", true, false},      {AF_INET, "127.0.0.2", true, false},
      {AF_INET, "127.0.0.1", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.address) + (r.listen ? " listening" : " bound"));
    Sock s(r.family, r.address, 0, r.listen);
    ASSERT_TRUE(s.ok) << std::strerror(errno);
    const auto owners = LoopbackListenerOwners(s.port);
    if (r.reaches) {
      EXPECT_EQ(owners, std::vector<uint32_t>{static_cast<uint32_t>(::geteuid())});
      EXPECT_TRUE(LoopbackPortServedOnlyBy(s.port, ::geteuid()));
      EXPECT_FALSE(LoopbackPortServedOnlyBy(s.port, ::geteuid() + 1));
    } else {
      EXPECT_TRUE(owners.empty());
      EXPECT_FALSE(LoopbackPortServedOnlyBy(s.port, ::geteuid()));
    }
  }
}

// The owner column as the kernel writes it: one socket of another user among the listeners of
// the port is enough to distrust it.
TEST(SockOwner, OneListenerOfAnotherUserIsSeen) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sockowner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto table = (dir / "tcp").string();
  std::ofstream(table)
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode\n"
         "   0: 0100007F:BAD2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
         "0 1001 1 0000000000000000 100 0 0 10 0\n"
         "   1: 00000000:BAD2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        "
         "0 1002 1 0000000000000000 100 0 0 10 0\n"
         "   2: 0100007F:BAD2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1002        "
         "0 1003 1 0000000000000000 100 0 0 10 0\n";
  // Written for a little-endian processor, as the kernel of this machine writes it.
  const uint16_t one = 1;
  if (*reinterpret_cast<const uint8_t*>(&one) != 1) GTEST_SKIP() << "big-endian table layout";
  EXPECT_EQ(LoopbackListenerOwners(0xBAD2, {table}), (std::vector<uint32_t>{0, 1001}));
  EXPECT_TRUE(LoopbackListenerOwners(0xBAD3, {table}).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velora::platform
