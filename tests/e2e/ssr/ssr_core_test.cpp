// The running core uses the ssr outbound: profiles whose only proxy is an ssr outbound (several
// obfs, cipher and protocol choices) to the test ShadowsocksR server, which relays to a loopback
// web server; a download through the core's mixed port arrives whole, and the server saw the
// camouflage and the user the profile configured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <string>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "transport/ssr/ssrserver/server.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace ssrserver = orvane::transport::ssr::ssrserver;

// The test server on a thread of its own.
struct ServerThread {
  // Declared first and so destroyed last: the work guard and the server below both use it.
  boost::asio::io_context io;
  // Keeps io.run() from returning whenever the server has nothing pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<ssrserver::Server> server;
  std::thread t;
  // The server is started before the thread exists, so Start does not run alongside its handlers.
  // If Start fails, server stays null and the thread runs all the same; each test checks server
  // before using it.
  explicit ServerThread(ssrserver::Config cfg) {
    auto s = ssrserver::Server::Start(io.get_executor(), std::move(cfg));
    if (s) server = *s;
    t = std::thread([this] { io.run(); });
  }
  ~ServerThread() {
    boost::asio::post(io, [this] {
      if (server) server->Close();
      work.reset();
    });
    io.stop();
    // The thread runs io through this object, so it must end before the members are destroyed;
    // destroying a std::thread that is still joinable would also terminate the process.
    t.join();
  }
};

// A SOCKS5 UDP association through the mixed port: one datagram to 127.0.0.1:port carrying
// payload; the payload of the first datagram that comes back ("" when none within 5 s).
std::string Socks5UdpExchange(int proxy_port, int port, const std::string& payload) {
  // The TCP control connection. A SOCKS5 UDP association lasts only as long as this connection, so
  // it stays open until the reply has been read.
  int ctl = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  std::string out;
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  unsigned char b[2048];
  // MSG_WAITALL gathers a reply that arrives in pieces; a timeout or a closed connection gives
  // fewer bytes and so false.
  auto recv_n = [&](size_t n) { return ::recv(ctl, b, n, MSG_WAITALL) == static_cast<ssize_t>(n); };
  timeval tv{5, 0};
  ::setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The length is passed because the literal holds a zero byte, at which the one-argument
  // constructor would stop. The bytes are version 5, one method offered, no authentication.
  const std::string hello("\x05\x01\x00", 3);
  const std::string associate("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Each step runs only if the one before succeeded, and any failure leads to the empty result.
  // The 10-byte read fits an IPv4 reply alone (4 + 4 + 2), hence the check that b[3] is 1.
  if (::connect(ctl, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(ctl, hello.data(), hello.size(), 0) == 3 && recv_n(2) && b[1] == 0 &&
      ::send(ctl, associate.data(), associate.size(), 0) == 10 && recv_n(10) && b[1] == 0 &&
      b[3] == 1) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    // Address and port are already in network byte order in the reply, so they are copied without
    // conversion.
    std::memcpy(&relay.sin_addr, b + 4, 4);
    std::memcpy(&relay.sin_port, b + 8, 2);
    // A relay may answer with the unspecified address, meaning the host already being talked to,
    // which here is loopback.
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The SOCKS5 UDP header: two reserved bytes, fragment 0, type 1 and 127.0.0.1. The port
    // follows with its high byte first, so 8080 becomes 1f 90, for 10 bytes in all before the
    // payload.
    std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    d.push_back(static_cast<char>(port >> 8));
    d.push_back(static_cast<char>(port & 0xff));
    d += payload;
    if (::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) ==
        static_cast<ssize_t>(d.size())) {
      ssize_t n = ::recv(udp, b, sizeof b, 0);
      // The reply carries the same 10-byte header when its type is IPv4; anything no longer than
      // that has no payload and counts as no answer.
      if (n > 10 && b[3] == 1) out.assign(reinterpret_cast<char*>(b) + 10, n - 10);
    }
  }
  ::close(udp);
  ::close(ctl);
  return out;
}

// A UDP echo of one datagram on a thread; the port it listens on.
struct UdpEcho {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  std::thread t;
  UdpEcho() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Binding with port 0 lets the kernel pick a free port, which getsockname reads back.
    port = ntohs(a.sin_port);
    // Bounds the wait in the thread, so the join in the destructor ends even when no datagram ever
    // comes.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The socket is bound already, so a datagram that arrives before the thread reaches recvfrom
    // waits in its buffer.
    t = std::thread([this] {
      char b[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) ::sendto(fd, b, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
  }
  ~UdpEcho() {
    // Join before close, because the thread still uses fd.
    t.join();
    ::close(fd);
  }
};

TEST(SsrCore, DatagramThroughTheCore) {
  ssrserver::Config cfg;
  cfg.cipher = "aes-128-cfb";
  cfg.password = "core-secret";
  cfg.protocol = "auth_chain_a";
  // Must equal the protocol-param in the profile below.
  cfg.protocol_param = "3:udp-user";
  ServerThread st(cfg);
  ASSERT_TRUE(st.server);
  UdpEcho echo;
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp);
  // The only rule sends everything to R, so the datagram cannot reach the echo by a direct route.
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nproxies:\n  - {name: R, type: ssr, server: 127.0.0.1, port: " +
                std::to_string(st.server->Port()) +
                ", cipher: aes-128-cfb, password: core-secret, obfs: tls1.2_ticket_auth,"
                " protocol: auth_chain_a, protocol-param: \"3:udp-user\", udp: true}\n"
                "rules: ['MATCH,R']\n");
  // Declared last and so destroyed first, while its home directory, the echo and the ssr server
  // still exist.
  velora::testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  EXPECT_EQ(Socks5UdpExchange(mixed, echo.port, "datagram through ssr"), "datagram through ssr");
  EXPECT_EQ(st.server->LastError(), "");
}

TEST(SsrCore, DownloadThroughTheCore) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web;
  std::string body;
  // Numbered lines, 448,890 bytes in total, so a lost, repeated or swapped piece changes the
  // comparison.
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + " of the page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);

  struct Case {
    std::string cipher, obfs, obfs_param, protocol, protocol_param;
  };
  // A protocol_param such as "1024:core-user" holds the user id before the colon; the checks at
  // the end expect the server to report that number.
  const std::vector<Case> cases = {
      {"aes-128-cfb", "tls1.2_ticket_auth", "cdn.example", "auth_aes128_sha1", "1024:core-user"},
      {"chacha20-ietf", "http_simple", "www.example", "auth_chain_a", "7:chain-user"},
      {"none", "random_head", "", "auth_sha1_v4", ""},
      {"rc4-md5", "plain", "", "auth_aes128_md5", "99:md5-user"},
      {"aes-256-cfb", "http_post", "", "auth_chain_b", ""},
      {"none", "tls1.2_ticket_fastauth", "", "origin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obfs + " " + c.protocol);
    ssrserver::Config cfg;
    // The profile calls this cipher "none", while the test server is given "dummy" for it.
    cfg.cipher = c.cipher == "none" ? "dummy" : c.cipher;
    cfg.password = "core-secret";
    cfg.obfs = c.obfs;
    cfg.protocol = c.protocol;
    cfg.protocol_param = c.protocol_param;
    ServerThread st(cfg);
    ASSERT_TRUE(st.server);

    TempDir home;
    const int mixed = FreePort(Listen::kTcpAndUdp);
    std::string proxy = "{name: R, type: ssr, server: 127.0.0.1, port: " +
                        std::to_string(st.server->Port()) + ", cipher: " + c.cipher +
                        ", password: core-secret, obfs: " + c.obfs + ", protocol: " + c.protocol;
    // The obfs-param goes into the profile alone, so finding its host in what the server saw
    // proves that the core sent it.
    if (!c.obfs_param.empty()) proxy += ", obfs-param: " + c.obfs_param;
    if (!c.protocol_param.empty()) proxy += ", protocol-param: \"" + c.protocol_param + "\"";
    proxy += "}";
    WriteFile(home / "config.yaml", "mixed-port: " + std::to_string(mixed) +
                                        "\nmode: rule\nproxies:\n  - " + proxy +
                                        "\nrules: ['MATCH,R']\n");
    velora::testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string()), "");

    // The target is itself on loopback, which an exemption list in the environment could send
    // direct; --noproxy replaces that list. The -m limit stops a stuck transfer after 20 s.
    const std::string got =
        ShellOutput("curl -s -m 20 --noproxy '' -x http://127.0.0.1:" + std::to_string(mixed) +
                    " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both pages; the size check
    // before it already tells a cut page from a damaged one.
    EXPECT_TRUE(got == body) << "the page differs after the core's ssr hop";
    EXPECT_EQ(st.server->LastError(), "");
    const auto seen = st.server->LastSeen();
    if (c.obfs == "tls1.2_ticket_auth") {
      ASSERT_GT(seen.client_hello.size(), 120u);
      // The server_name entry carries the obfs-param's host.
      const std::string hello(seen.client_hello.begin(), seen.client_hello.end());
      EXPECT_NE(hello.find("cdn.example"), std::string::npos);
      EXPECT_EQ(seen.user_id, 1024u);
    }
    // The Host header joins the obfs-param's host with the port of the ssr server, not that of the
    // web server.
    if (c.obfs == "http_simple") {
      EXPECT_NE(seen.http_head.find("Host: www.example:" + std::to_string(st.server->Port())),
                std::string::npos)
          << seen.http_head;
      EXPECT_EQ(seen.user_id, 7u);
    }
    if (c.protocol == "auth_aes128_md5") {
      EXPECT_EQ(seen.user_id, 99u);
    }
    if (c.obfs == "random_head") {
      EXPECT_GE(seen.random_head.size(), 8u);
    }
  }
}

}  // namespace
}  // namespace velora::e2e
