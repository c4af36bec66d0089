// Rows for the inbound side: every built-in inbound type comes up from the profile, through the
// inbound types each folder registers, and serves a real client.
#include "tests/e2e/seams/seams.h"

#include <unistd.h>

namespace velora::seams {
namespace {

// Connects to 127.0.0.1:port; the descriptor or -1.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The fixed ports (port, socks-port, mixed-port, redir-port) and one named listener of each type
// (http, socks, mixed, tunnel) start from one profile; each serves its clients; the fixed
// Shadowsocks server starts from its URL.
SEAM_ROW(EveryBuiltInInboundComesUp) {
  RecordingServer web(RecordingServer::Http("served"));
  RecordingServer echo;
  const int http = e2e::FreePort(), socks = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  const int redir = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  const int own_http = e2e::FreePort(), own_socks = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  const int own_mixed = e2e::FreePort(e2e::Listen::kTcpAndUdp), own_tunnel = e2e::FreePort();
  const int ss = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  auto n = [](int p) { return std::to_string(p); };
  ASSERT_EQ(f.Apply("port: " + n(http) + "\nsocks-port: " + n(socks) +
                    "\nmixed-port: {mixed}\nredir-port: " + n(redir) +
                    "\nss-config: ss://aes-128-gcm:pass@127.0.0.1:" + n(ss) + "\n"
                    "mode: rule\nrules: ['MATCH,DIRECT']\n"
                    "listeners:\n"
                    "  - {name: own-http, type: http, listen: 127.0.0.1, port: " +
                    n(own_http) +
                    "}\n"
                    "  - {name: own-socks, type: socks, listen: 127.0.0.1, port: " +
                    n(own_socks) +
                    "}\n"
                    "  - {name: own-mixed, type: mixed, listen: 127.0.0.1, port: " +
                    n(own_mixed) +
                    "}\n"
                    "  - {name: own-tunnel, type: tunnel, listen: 127.0.0.1, port: " +
                    n(own_tunnel) + ", network: [tcp], target: 127.0.0.1:" + n(echo.port()) +
                    "}\n"),
            "");

  for (int port : {http, f.mixed, own_http, own_mixed}) {
    EXPECT_EQ(HttpGetVia(port, web.Url("/x")), "served") << "HTTP proxy on " << port;
  }
  for (int port : {socks, f.mixed, own_socks, own_mixed}) {
    int fd = Socks5Connect(port, "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0) << "SOCKS proxy on " << port;
    EXPECT_EQ(Exchange(fd, "ping", 4), "ping") << "SOCKS proxy on " << port;
    ::close(fd);
  }
  int fd = ConnectLoopback(own_tunnel);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, "fwd", 3), "fwd");
  ::close(fd);
  // The redirect port accepts (and, on this platform, closes what it cannot place).
  fd = ConnectLoopback(redir);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  for (const std::string& line :
       {"HTTP proxy listening at: 127.0.0.1:" + n(http),
        "SOCKS proxy listening at: 127.0.0.1:" + n(socks),
        "Redirect proxy listening at: 127.0.0.1:" + n(redir),
        "Mixed(http+socks) proxy listening at: 127.0.0.1:" + n(f.mixed),
        "HTTP[own-http] proxy listening at: 127.0.0.1:" + n(own_http),
        "SOCKS[own-socks] proxy listening at: 127.0.0.1:" + n(own_socks),
        "Mixed(http+socks)[own-mixed] proxy listening at: 127.0.0.1:" + n(own_mixed),
        "Tunnel[own-tunnel](127.0.0.1:" + n(echo.port()) + ")proxy listening at: tcp://127.0.0.1:" +
            n(own_tunnel)}) {
    EXPECT_EQ(f.CountLog(line), 1u) << line;
  }
  // Its stream and its datagram socket, one line each.
  EXPECT_EQ(f.CountLog("ShadowSocks proxy listening at: 127.0.0.1:" + n(ss)), 2u);
  EXPECT_EQ(web.Connections(), 4);
}

}  // namespace
}  // namespace velora::seams
