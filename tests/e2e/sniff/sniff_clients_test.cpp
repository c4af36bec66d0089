// Real clients connect to a sniffing test listener on loopback; the dispatcher must find the name
// each one asked for in its first bytes, with real sockets and the real one-second waits.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "component/sniffer/dispatcher.h"
#include "constant/inbound_type.h"
#include "tests/e2e/peers.h"

namespace orvane::component::sniffer {
namespace {

using namespace velora::e2e;

struct Sniffed {
  bool accepted = false;
  bool got = false;
  std::string host;
};

// Listens on a loopback port of its own, starts the client against that port, sniffs the first
// connection and closes it (the client then fails, which is all right: only its first bytes
// matter).
Sniffed SniffClient(const std::function<std::vector<std::string>(int port)>& client) {
  Sniffed out;
  net::nettest::RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l.has_value());
    const uint16_t port = (*l)->AddrPort().port();
    Config cfg;
    cfg.Enable = true;
    cfg.ParsePureIp = true;
    const PortRanges ports({utils::Range<uint16_t>(port, port)});
    cfg.Sniffers[Type::kTLS] = {true, ports};
    cfg.Sniffers[Type::kHTTP] = {true, ports};
    auto made = NewDispatcher(cfg, clock::System());
    CO_ASSERT(made);
    auto d = *made;
    Child child(client(port));
    // A limit for a client that never connects, so that the test ends; not a timing check.
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer limit(ex, std::chrono::seconds(30));
    auto accepted = co_await ((*l)->Accept() || limit.async_wait(boost::asio::use_awaitable));
    CO_ASSERT(accepted.index() == 0);
    auto& c = std::get<0>(accepted);
    CO_ASSERT(c.has_value());
    out.accepted = true;
    constant::Metadata m;
    m.dst_ip = netip::MustParseAddr("127.0.0.1");
    m.dst_port = port;
    m.src_ip = netip::MustParseAddr("127.0.0.1");
    auto conn = net::wrap::BufferedConn::New(*c);
    out.got = co_await d->TCPSniff(conn, m);
    out.host = m.host;
    (void)conn->Close();
    (void)(*l)->Close();
  });
  return out;
}

std::vector<std::string> Shell(const std::string& cmd) { return {"/bin/sh", "-c", cmd}; }

TEST(SniffRealClients, NamesFromTheirFirstBytes) {
  struct Case {
    const char* program;
    std::function<std::vector<std::string>(int)> client;
    std::string want;
  };
  auto p = [](int port) { return std::to_string(port); };
  const Case cases[] = {
      {"openssl",
       [&](int port) {
         return Shell("openssl s_client -connect 127.0.0.1:" + p(port) +
                      " -servername openssl.example.test </dev/null");
       },
       "openssl.example.test"},
      {"gnutls-cli",
       [&](int port) {
         return Shell("gnutls-cli --insecure -p " + p(port) +
                      " --sni-hostname gnutls.example.test 127.0.0.1 </dev/null");
       },
       "gnutls.example.test"},
      {"curl",
       [&](int port) {
         return std::vector<std::string>{"curl",
                                         "-s",
                                         "--http1.1",
                                         "--resolve",
                                         "h1.example.test:" + p(port) + ":127.0.0.1",
                                         "http://h1.example.test:" + p(port) + "/path?q=1"};
       },
       "h1.example.test"},
      {"curl",
       [&](int port) {
         return std::vector<std::string>{"curl",
                                         "-s",
                                         "--http2-prior-knowledge",
                                         "--resolve",
                                         "h2.example.test:" + p(port) + ":127.0.0.1",
                                         "http://h2.example.test:" + p(port) + "/"};
       },
       "h2.example.test"},
      {"curl",
       [&](int port) {
         return std::vector<std::string>{"curl",
                                         "-s",
                                         "-k",
                                         "--resolve",
                                         "tls.example.test:" + p(port) + ":127.0.0.1",
                                         "https://tls.example.test:" + p(port) + "/"};
       },
       "tls.example.test"},
  };
  for (const auto& c : cases) {
    if (!HaveProgram(c.program)) {
      ADD_FAILURE() << c.program << " is not installed (scripts/deps.txt)";
      continue;
    }
    Sniffed s = SniffClient(c.client);
    EXPECT_TRUE(s.accepted) << c.want;
    EXPECT_TRUE(s.got) << c.want;
    EXPECT_EQ(s.host, c.want);
  }
}

}  // namespace
}  // namespace orvane::component::sniffer
