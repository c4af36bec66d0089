// Our masque outbound dialled directly against our CONNECT-IP test server: the tunnel in each
// mode reaches a TCP echo on the loopback, and the refusals come back with their texts: a 204 to
// the CONNECT-IP request, a server without HTTP datagrams, a refused client certificate, a
// server key other than the pinned one (accepted only with skip-cert-verify), a name-cert-verify
// name the server's certificate does not verify for, a layer-4 CONNECT
// answered 403 (the shared connection stays), and UDP in the layer-4 mode.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <openssl/ssl.h>
#include <string>

#include "adapter/outbound/masque/masque.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "component/ipstack/packet.h"
#include "tests/e2e/masque/masque_server.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace ob = orvane::adapter::outbound;
using orvane::net::Task;
using orvane::net::nettest::RunCo;

// A TCP echo on 127.0.0.1 on its own thread.
class Echo {
 public:
  Echo() {
    auto l = orvane::net::TCPListener::Listen(io_.get_executor(),
                                              orvane::netip::AddrPort(orvane::netip::MustParseAddr("127.0.0.1"), 0),
                                              orvane::clock::System());
    if (!l) return;
    l_ = std::move(*l);
    port_ = l_->AddrPort().port();
    orvane::runtime::Spawn(io_.get_executor(), Accept(), "echo");
    t_ = std::thread([this] { io_.run(); });
  }
  ~Echo() {
    io_.stop();
    if (t_.joinable()) t_.join();
  }
  int port() const { return port_; }

 private:
  Task<void> Accept() {
    for (;;) {
      auto c = co_await l_->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(
          io_.get_executor(),
          [c = *c]() -> Task<void> {
            std::vector<uint8_t> b(65536);
            for (;;) {
              auto n = co_await c->Read(b);
              if (!n) break;
              if (!co_await c->Write(std::span<const uint8_t>(b).first(*n))) break;
            }
            (void)c->Close();
          },
          "echo conn");
    }
  }
  boost::asio::io_context io_;
  std::unique_ptr<orvane::net::TCPListener> l_;
  std::thread t_;
  int port_ = 0;
};

orvane::Result<std::shared_ptr<ob::Masque>> Outbound(const MasqueServer& s, const std::string& extra, bool h2,
                                             EVP_PKEY* client, std::string server_key = "") {
  if (server_key.empty()) server_key = s.PublicKeyText();
  std::string text = R"({"name":"m","server":"127.0.0.1","port":)" + std::to_string(h2 ? s.h2_port() : s.h3_port()) +
                     R"(,"private-key":")" + mq::PrivateKeyText(client) + R"(","public-key":")" + server_key +
                     R"(","ip":"172.16.0.2","uri":"https://tunnel.masque.test/","sni":"masque.test","udp":true)" +
                     extra + "}";
  auto o = ob::DecodeOption<ob::MasqueOption>(json::parse(text).as_object(), {});
  if (!o) return orvane::Fail(o.error());
  return ob::NewMasque(std::move(*o), ob::testing::TestEnvironment());
}

// Dials the echo and sends one line through it: "" when it came back, else the error.
Task<std::string> EchoOnce(ob::Masque& out, int port) {
  std::string err;
  auto [ctx, cancel] = orvane::context::WithTimeout(orvane::context::Background(), std::chrono::seconds(10));
  orvane::constant::Metadata m;
  m.dst_ip = orvane::netip::MustParseAddr("127.0.0.1");
  m.dst_port = static_cast<uint16_t>(port);
  auto c = co_await out.DialContext(ctx, m);
  if (!c) {
    cancel();
    co_return c.error().Text();
  }
  std::string line;
  while (line.size() < 300'000) line += "through the tunnel " + std::to_string(line.size()) + "\n";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  auto w = co_await (*c)->Write(bytes);
  std::string got;
  std::vector<uint8_t> b(65536);
  while (w && got.size() < line.size()) {
    auto n = co_await orvane::context::Run(ctx, (*c)->Read(b));
    if (!n) {
      err = n.error().Text();
      break;
    }
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  if (err.empty() && got != line) err = "echo differs after " + std::to_string(got.size()) + " bytes";
  (void)(*c)->Close();
  cancel();
  co_return err;
}

// The echo through a fresh run of the outbound's tasks, which end with it.
std::string EchoThrough(ob::Masque& out, int port) {
  std::string err;
  RunCo([&]() -> Task<void> {
    err = co_await EchoOnce(out, port);
    (void)out.Close();
  });
  return err;
}

struct Case {
  const char* name;
  MasqueServer::Options server;
  std::string extra;
  bool h2;
  bool wrong_key;  // the profile pins another key than the server's
  std::string want;  // "" for a working tunnel, else a text the error holds
};

TEST(MasqueClient, TunnelsAndTheirRefusals) {
  Echo echo;
  ASSERT_GT(echo.port(), 0);
  auto other = mq::NewEcKey();
  const std::string other_key = mq::PublicKeyText(other.get());
  const Case cases[] = {
      {"h3", {}, "", false, false, ""},
      {"h2", {}, R"(,"network":"h2")", true, false, ""},
      {"layer 4", {}, R"(,"network":"h3-l4proxy")", false, false, ""},
      {"upper-case H2 is HTTP/3", {}, R"(,"network":"H2")", false, false, ""},
      {"h3 answered 204", {.status = 204}, "", false, false, "failed to dial connect-ip: 204 No Content"},
      {"h2 answered 201", {.status = 201}, R"(,"network":"h2")", true, false, "failed to dial connect-ip: 201 Created"},
      {"h3 answered 403", {.status = 403}, "", false, false,
       "failed to dial connect-ip: connect-ip: server responded with 403"},
      {"no datagrams", {.datagrams = false}, "", false, false, "connect-ip: server didn't enable datagrams"},
      // No request stream may be opened: the dial's time runs out while waiting for one.
      {"no request stream", {.h3_streams = 0}, "", false, false,
       "connect-ip: failed to open request stream: context deadline exceeded"},
      {"certificate refused", {.deny_client = true}, "", false, false, std::string(orvane::transport::masque::kLoginFailed)},
      {"h2 refused with access_denied", {.deny_client = true}, R"(,"network":"h2")", true, false,
       std::string(orvane::transport::masque::kLoginFailed)},
      // The client does not wait for the offer of extended CONNECT.
      {"h3 server without the extended CONNECT offer", {.announce_extended_connect = false}, "", false, false, ""},
      {"h3 other server key", {}, "", false, true, "remote endpoint has a different public key than what we trust"},
      {"h2 other server key", {}, R"(,"network":"h2")", true, true, "remote endpoint has a different public key than what we trust"},
      // Over TCP the TLS version is the library's choice: a TLS 1.2 server is spoken to.
      {"h2 to a TLS 1.2 server", {.h2_max_tls_version = TLS1_2_VERSION}, R"(,"network":"h2")", true, false, ""},
      {"h2 to a TLS 1.2 server, other key", {.h2_max_tls_version = TLS1_2_VERSION}, R"(,"network":"h2")", true, true,
       "remote endpoint has a different public key than what we trust"},
      {"h3 other key skipped", {}, R"(,"skip-cert-verify":true)", false, true, ""},
      // The test server's self-issued certificate is no chain to any trusted root.
      {"name-cert-verify checked", {}, R"(,"name-cert-verify":"masque.test")", false, false, "x509: certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasqueServer server(c.server);
    ASSERT_GT(server.h3_port(), 0);
    auto client = mq::NewEcKey();
    auto out = Outbound(server, c.extra, c.h2, client.get(), c.wrong_key ? other_key : "");
    ASSERT_TRUE(out) << out.error().Text();
    const std::string err = EchoThrough(**out, echo.port());
    if (c.want.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.want), std::string::npos) << err;
    }
  }
}

TEST(MasqueClient, Layer4RefusalsAndTheSharedConnection) {
  MasqueServer server;
  Echo echo;
  auto client = mq::NewEcKey();
  auto out = Outbound(server, R"(,"network":"h3-l4proxy")", false, client.get());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE((*out)->SupportUDP());
  // Port 1 is refused by the test server with 403; the connection stays for the next dials.
  std::vector<std::string> got;
  std::string err;
  RunCo([&]() -> Task<void> {
    got.push_back(co_await EchoOnce(**out, 1));
    got.push_back(co_await EchoOnce(**out, echo.port()));
    got.push_back(co_await EchoOnce(**out, echo.port()));
    orvane::constant::Metadata m;
    m.dst_ip = orvane::netip::MustParseAddr("127.0.0.1");
    m.dst_port = 53;
    auto pc = co_await (*out)->ListenPacketContext(orvane::context::Background(), m);
    if (!pc) err = pc.error().Text();
    (void)(*out)->Close();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"CONNECT rejected with status 403", "", ""}));
  EXPECT_EQ(server.ClientCerts().size(), 1u) << "one QUIC connection carries every CONNECT";
  EXPECT_EQ(err, "masque L4 proxy mode is not supported for UDP");
}

TEST(MasqueClient, OptionRefusals) {
  MasqueServer server;
  auto client = mq::NewEcKey();
  struct Bad {
    std::string extra;
    std::string want;
  } cases[] = {
      {R"(,"handshake-timeout":-1)", "masque handshake timeout must be non-negative"},
      {R"(,"ip":"")", "missing local address"},
      {R"(,"ip":"300.1.1.1")", "ip address parse error"},
      {R"(,"uri":"")", "masque: uri is required"},
      {R"(,"sni":"")", "masque: sni is required"},
  };
  for (const auto& b : cases) {
    SCOPED_TRACE(b.extra);
    auto out = Outbound(server, b.extra, false, client.get());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Text().find(b.want), std::string::npos) << out.error().Text();
  }
  // A PKIX key that is not ECDSA.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto bad = Outbound(server, "", false, client.get(), mq::PublicKeyText(ed));
  EVP_PKEY_free(ed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to assert public key as ECDSA");
  // The layer-4 mode needs no local address; an address without a length is one host.
  auto l4 = Outbound(server, R"(,"network":"h3-l4proxy","ip":"")", false, client.get());
  EXPECT_TRUE(l4) << l4.error().Text();
  auto ip = Outbound(server, R"(,"ipv6":"fd00::2")", false, client.get());
  ASSERT_TRUE(ip) << ip.error().Text();
  const auto& pre = (*ip)->StackOptions().local_prefixes;
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].String(), "172.16.0.2/32");
  EXPECT_EQ(pre[1].String(), "fd00::2/128");
  EXPECT_EQ((*ip)->StackOptions().mtu, 1280u);
}

}  // namespace
}  // namespace velora::e2e

namespace velora::e2e {
namespace {

// A tunnel that ended is started again by the next dial on the same stack; after Close every
// dial fails with the cancellation of the outbound's lifetime.
TEST(MasqueClient, TunnelRestartsAndCloseEndsTheOutbound) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h3");
    MasqueServer server;
    Echo echo;
    auto client = mq::NewEcKey();
    auto out = Outbound(server, h2 ? R"(,"network":"h2")" : "", h2, client.get());
    ASSERT_TRUE(out) << out.error().Text();
    std::vector<std::string> got;
    int starts_before_restart = 0;
    const orvane::component::ipstack::Stack* first_stack = nullptr;
    RunCo([&]() -> Task<void> {
      got.push_back(co_await EchoOnce(**out, echo.port()));
      got.push_back(co_await EchoOnce(**out, echo.port()));
      starts_before_restart = (*out)->TunnelStarts();
      first_stack = (*out)->CurrentStack().get();
      // The tunnel ends under the outbound (its packet connection closed): the pumps stop.
      if (auto t = (*out)->Tunnel()) (void)t->Close();
      auto clk = orvane::clock::System();
      for (int i = 0; i < 200 && (*out)->Running(); ++i) (void)co_await clk->SleepUntil(clk->Now() + std::chrono::milliseconds(10));
      got.push_back(co_await EchoOnce(**out, echo.port()));
      got.push_back((*out)->CurrentStack().get() == first_stack ? "same stack" : "new stack");
      (void)(*out)->Close();
      got.push_back(co_await EchoOnce(**out, echo.port()));
    });
    EXPECT_EQ(got, (std::vector<std::string>{"", "", "", "same stack", "context canceled"}));
    EXPECT_EQ(starts_before_restart, 1);
    EXPECT_EQ((*out)->TunnelStarts(), 2);
    EXPECT_EQ(server.tunnels(), 2);
  }
}

// An IP packet longer than what one QUIC datagram carries does not leave; the tunnel hands back
// the ICMP error (fragmentation needed, packet too big) with the largest packet that fits, from
// the packet's destination to its source, which the outbound writes into its IP stack. A packet
// that fits leaves and nothing comes back.
TEST(MasqueClient, PacketTooLongForADatagramIsAnsweredWithIcmp) {
  namespace ips = orvane::component::ipstack;
  namespace ms = orvane::transport::masque;
  MasqueServer server;
  Echo echo;
  auto client = mq::NewEcKey();
  auto out = Outbound(server, R"(,"ipv6":"fd00::2")", false, client.get());
  ASSERT_TRUE(out) << out.error().Text();
  struct Case {
    const char* src;
    const char* dst;
    size_t payload;
    int icmp_type;  // -1: no answer
  };
  const Case cases[] = {
      {"172.16.0.2", "127.0.0.1", 4000, 3},
      {"fd00::2", "::1", 4000, 2},
      {"172.16.0.2", "127.0.0.1", 200, -1},
  };
  std::vector<mq::Bytes> answers;
  size_t room = 0;
  std::string err;
  RunCo([&]() -> Task<void> {
    err = co_await EchoOnce(**out, echo.port());
    auto ip = std::dynamic_pointer_cast<ms::H3IpConn>((*out)->Tunnel());
    if (!ip) {
      err += " no HTTP/3 tunnel";
      co_return;
    }
    auto on_conn = [ip, &cases, &answers, &room]() -> Task<void> {
      room = ip->Stream()->MaxDatagramPayload();
      for (const Case& c : cases) {
        mq::Bytes pkt;
        const mq::Bytes payload(c.payload, 0x33);
        ips::BuildUDP(pkt, orvane::netip::AddrPort(orvane::netip::MustParseAddr(c.src), 40000),
                      orvane::netip::AddrPort(orvane::netip::MustParseAddr(c.dst), 9), payload);
        auto r = co_await ip->WritePacket(pkt);
        answers.push_back(r ? *r : mq::Bytes{});
      }
    };
    co_await boost::asio::co_spawn(ip->Stream()->GetExecutor(), on_conn(), boost::asio::use_awaitable);
    (void)(*out)->Close();
  });
  ASSERT_EQ(err, "");
  ASSERT_EQ(answers.size(), std::size(cases));
  ASSERT_GT(room, 1000u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].dst);
    if (cases[i].icmp_type < 0) {
      EXPECT_TRUE(answers[i].empty());
      continue;
    }
    auto ip = ips::ParseIP(answers[i]);
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(ip->src.String(), cases[i].dst);
    EXPECT_EQ(ip->dst.String(), cases[i].src);
    auto m = ips::ParseICMP(ip->payload, ip->version, ip->src, ip->dst);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->type, cases[i].icmp_type);
    // The context ID takes one byte of the datagram.
    EXPECT_EQ((uint32_t{m->id} << 16) | m->seq, room - 1);
  }
}

}  // namespace
}  // namespace velora::e2e
