// Process lookup against a real program: socat holds a loopback TCP connection or a connected
// UDP socket to the test, and the lookup of its source endpoint names socat's executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process/process.h"
#include "tests/e2e/peers.h"

namespace velora::platform {
namespace {

using namespace velora::e2e;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket of the test on 127.0.0.1 with a port of its own; returns the port.
int Bind(Fd& s, int type) {
  s.fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
  if (type == SOCK_STREAM && ::listen(s.fd, 4) != 0) return 0;
  socklen_t len = sizeof(a);
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Waits for the socket to become readable; the limit only keeps a broken peer from hanging the
// test, it is no timing check.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 30000) == 1;
}

std::string Socat() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/usr/bin/socat", ec);
  return ec ? "/usr/bin/socat" : p.string();
}

TEST(ProcessLookup, NamesSocatHoldingATCPConnection) {
  ASSERT_TRUE(HaveProgram("socat")) << "socat is not installed (scripts/deps.txt)";
  Fd listener;
  int port = Bind(listener, SOCK_STREAM);
  ASSERT_NE(port, 0);
  Child socat({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(port), "OPEN:/dev/null"});
  ASSERT_TRUE(Readable(listener.fd));
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  Fd conn;
  conn.fd = ::accept(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(conn.fd, 0);
  const uint16_t src_port = ntohs(peer.sin_port);

  auto finder = NewLinuxProcessFinder();
  // Another program may use the same ephemeral port towards another server: the remote end (the
  // test's listener) tells the connections apart.
  const auto lo = orvane::netip::MustParseAddr("127.0.0.1");
  auto owner = finder->FindProcessName("tcp", lo, src_port,
                                       orvane::netip::AddrPort(lo, static_cast<uint16_t>(port)));
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ(owner->path, Socat());
  EXPECT_EQ(owner->uid, getuid());
  // The test's own accepted side is not socat's.
  auto own = finder->FindProcessName("tcp", lo, static_cast<uint16_t>(port),
                                     orvane::netip::AddrPort(lo, src_port));
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  EXPECT_EQ(own->path, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(ProcessLookup, NamesSocatHoldingAUDPSocket) {
  ASSERT_TRUE(HaveProgram("socat")) << "socat is not installed (scripts/deps.txt)";
  Fd server;
  int port = Bind(server, SOCK_DGRAM);
  ASSERT_NE(port, 0);
  // socat sends one datagram and keeps its socket while its input stays open.
  Child socat(
      {"/bin/sh", "-c",
       "(printf hello; exec sleep 60) | exec socat -u - UDP:127.0.0.1:" + std::to_string(port)});
  // The shell's pipeline is the child's process group: end all of it with the test.
  struct GroupKill {
    int pgid;
    ~GroupKill() {
      if (pgid > 0) ::kill(-pgid, SIGTERM);
    }
  } group{socat.pid()};
  ASSERT_TRUE(Readable(server.fd));
  char buf[64];
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ASSERT_GT(::recvfrom(server.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len),
            0);
  const auto lo = orvane::netip::MustParseAddr("127.0.0.1");
  auto owner = NewLinuxProcessFinder()->FindProcessName(
      "udp", lo, ntohs(peer.sin_port), orvane::netip::AddrPort(lo, static_cast<uint16_t>(port)));
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ(owner->path, Socat());
}

}  // namespace
}  // namespace velora::platform
