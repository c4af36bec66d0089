// ShadowTLS client and server of ours with real TLS servers as handshake servers (openssl
// s_server with TLS 1.2 and 1.3, gnutls-serv), openssl s_client as a prober, and our version 3
// client against a plain TLS 1.3 server that knows nothing of ShadowTLS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/tls/client/hello.h"
#include "tests/e2e/cert_suite.h"
#include "tests/e2e/peers.h"
#include "transport/shadowtls/client.h"
#include "transport/shadowtls/server.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
namespace st = orvane::transport::shadowtls;
using namespace orvane;

// Runs a shell command; its standard output.
struct Peer {
  const char* name;
  bool tls13;    // the server answers with TLS 1.3
  bool tickets;  // it sends session tickets after its Finished (TLS 1.3)
  std::function<Child(const TempDir&, int)> start;
};

Child SServer(const TempDir& d, int port, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                   "127.0.0.1:" + std::to_string(port), "-cert",
                                   d / "leaf.chain.pem", "-key", d / "leaf.key", "-www", "-quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Child(argv, d / ("s_server" + std::to_string(port) + ".log"));
}
Child GnutlsServ(const TempDir& d, int port, bool tickets) {
  std::vector<std::string> argv = {"gnutls-serv", "--port", std::to_string(port),
                                   "--x509certfile", d / "leaf.chain.pem", "--x509keyfile",
                                   d / "leaf.key", "--http"};
  if (!tickets) argv.push_back("--noticket");
  return Child(argv, d / "gnutls-serv.log");
}

const std::vector<Peer>& Peers() {
  static const std::vector<Peer> p = {
      {"openssl s_server TLS 1.2", false, false,
       [](const TempDir& d, int port) { return SServer(d, port, {"-tls1_2"}); }},
      {"openssl s_server TLS 1.3", true, true,
       [](const TempDir& d, int port) { return SServer(d, port, {"-tls1_3"}); }},
      {"openssl s_server TLS 1.3 without tickets", true, false,
       [](const TempDir& d, int port) { return SServer(d, port, {"-tls1_3", "-num_tickets", "0"}); }},
      {"gnutls-serv", true, true, [](const TempDir& d, int port) { return GnutlsServ(d, port, true); }},
      {"gnutls-serv without tickets", true, false,
       [](const TempDir& d, int port) { return GnutlsServ(d, port, false); }},
  };
  return p;
}

st::DialFunc DialLoopback() {
  return [](const context::Context& ctx, const std::string&,
            const std::string& address) -> net::Task<Result<net::ConnPtr>> {
    auto ap = netip::ParseAddrPort(address);
    if (!ap) co_return Fail(ap.error());
    co_return co_await net::DialTCP(ctx, *ap);
  };
}

// Our ShadowTLS server on a loopback port, on a thread of its own: connections that pass the
// handshake are echoed; results[i] records each handshake's error text ("" for success) and user.
class OurServer {
 public:
  explicit OurServer(st::ServerConfigPtr cfg) : cfg_(std::move(cfg)) {
    auto l = net::TCPListener::Listen(workers_.At(0).GetExecutor(), netip::MustParseAddrPort("127.0.0.1:0"),
                                      clock::System());
    EXPECT_TRUE(l.has_value());
    listener_ = std::shared_ptr<net::TCPListener>(std::move(*l));
    port_ = listener_->AddrPort().port();
    runtime::Spawn(workers_.At(0).GetExecutor(), Serve(), "shadowtls test server");
  }
  // The loop stops (its thread joined) before the members its tasks use go.
  ~OurServer() {
    (void)listener_->Close();
    workers_.Stop();
  }
  int port() const { return port_; }
  std::vector<std::string> Results() {
    std::lock_guard lk(mu_);
    return results_;
  }

 private:
  net::Task<void> Serve() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      runtime::Spawn(workers_.At(0).GetExecutor(), Handle(*c), "shadowtls test conn");
    }
  }
  net::Task<void> Handle(net::ConnPtr c) {
    auto d = co_await st::Server(context::Background(), c, cfg_.get());
    {
      std::lock_guard lk(mu_);
      results_.push_back(d ? st::UserFromConn(*d).value_or("") : "error: " + d.error().Text());
    }
    if (!d) {
      (void)c->Close();
      co_return;
    }
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await (*d)->Read(buf);
      if (!n) break;
      if (*n == 0) continue;
      if (!co_await (*d)->Write(std::span<const uint8_t>(buf).first(*n))) break;
    }
    (void)(*d)->Close();
  }

  // First, so that the listener's and the connections' sockets go before their loop does.
  runtime::WorkerPool workers_{1};
  st::ServerConfigPtr cfg_;
  std::shared_ptr<net::TCPListener> listener_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> results_;
};

struct ClientOutcome {
  Status status = Ok();
  std::vector<uint8_t> echoed;
};

// Dials port, runs our client with opt, writes payload and reads it back.
ClientOutcome RunClient(int port, st::ShadowTLSOption opt, const std::vector<uint8_t>& payload,
                        st::TLSHandshakeFunc handshake = nullptr) {
  asio::io_context io;
  ClientOutcome out;
  runtime::Spawn(io.get_executor(),
      [&]() -> net::Task<void> {
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(15));
        auto c = co_await net::DialTCP(ctx, netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"),
                                                                uint16_t(port)));
        if (!c) {
          out.status = Fail(c.error());
          co_return;
        }
        Result<net::ConnPtr> d = Fail(Error::New("unset"));
        if (handshake) {
          auto cl = st::Client::New(opt.version, opt.password, false, handshake);
          d = co_await cl->DialContextConn(ctx, *c);
        } else {
          // Named: g++ 12 destroys a braced temporary twice when its full expression also
          // holds a co_await.
          st::ClientDeps deps{.trust = std::make_shared<component::ca::TrustStore>(),
                              .clock = clock::System(),
                              .fingerprints = std::make_shared<component::tls::client::Fingerprints>(
                                  [] { return uint64_t{1}; })};
          d = co_await st::NewShadowTLS(ctx, *c, &opt, deps);
        }
        if (!d) {
          out.status = Fail(d.error());
          (void)(*c)->Close();
          co_return;
        }
        if (!payload.empty()) {
          auto w = co_await (*d)->Write(payload);
          if (!w) {
            out.status = Fail(w.error());
            co_return;
          }
          auto r = co_await net::nettest::ReadFull(**d, payload.size());
          if (!r) {
            out.status = Fail(r.error());
          } else {
            out.echoed = std::move(*r);
          }
        }
        (void)(*d)->Close();
      }, "shadowtls client");
  io.run();
  return out;
}

st::ShadowTLSOption Option(int version, const std::string& password) {
  st::ShadowTLSOption o;
  o.password = password;
  o.host = "localhost";
  o.skip_cert_verify = true;
  o.version = version;
  o.alpn = {"h2", "http/1.1"};
  return o;
}

class ShadowTLSInterop : public CertSuite {
 protected:
  void SetUp() override {
    for (const char* p : {"openssl", "gnutls-serv"}) {
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
    }
    ASSERT_TRUE(ok_) << "certificate generation failed";
  }
  static Child Start(const Peer& p, int* port) {
    return StartPeer([&](int q) { return p.start(*dir_, q); }, port);
  }
};

st::ServerConfigPtr ServerFor(int version, int hs_port) {
  auto cfg = st::NewServerConfig(version, "v2-secret", {{"alice", "alice-pw"}, {"bob", "bob-pw"}},
                                 {"127.0.0.1:" + std::to_string(hs_port), DialLoopback()},
                                 std::nullopt, false, 0, clock::System());
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
  return *cfg;
}

// Every version with every handshake server it can run with: the payload crosses our server and
// comes back intact; version 3 reports the user its hello authenticated.
TEST_F(ShadowTLSInterop, ClientAndServerOverRealHandshakeServers) {
  const auto payload = net::nettest::Pattern(100000);
  for (const auto& peer : Peers()) {
    int hs = 0;
    Child server = Start(peer, &hs);
    ASSERT_GT(hs, 0) << peer.name;
    for (int version : {1, 2, 3}) {
      // Version 1 offers TLS 1.2 only (s_server -tls1_3 refuses it); version 2 hashes every
      // byte the handshake server sends, so tickets it sends after its Finished race the
      // client's tag: it needs a handshake server that sends none.
      if (version == 1 && std::string(peer.name).find("s_server TLS 1.3") != std::string::npos)
        continue;
      if (version == 2 && peer.tickets) continue;
      OurServer ours(ServerFor(version, hs));
      auto out = RunClient(ours.port(), Option(version, version == 3 ? "bob-pw" : "v2-secret"),
                           payload);
      EXPECT_TRUE(out.status.has_value())
          << peer.name << " v" << version << ": " << out.status.error().Text();
      EXPECT_EQ(out.echoed, payload) << peer.name << " v" << version;
      auto r = ours.Results();
      ASSERT_EQ(r.size(), 1u) << peer.name << " v" << version;
      EXPECT_EQ(r[0], version == 3 ? "bob" : "") << peer.name << " v" << version;
    }
  }
}

// A prober without the password, speaking plain TLS, gets the handshake server's certificate and
// its pages through our version 2 and 3 servers.
TEST_F(ShadowTLSInterop, ProberSeesTheGenuineSite) {
  int hs = 0;
  Child server = Start(Peers()[1], &hs);
  ASSERT_GT(hs, 0);
  for (int version : {2, 3}) {
    OurServer ours(ServerFor(version, hs));
    auto r = ShellOutput(
        "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect "
        "127.0.0.1:" +
        std::to_string(ours.port()) + " -servername localhost -ign_eof 2>&1");
    EXPECT_NE(r.find("CN = leaf"), std::string::npos) << "v" << version << "\n" << r;
    EXPECT_NE(r.find("HTTP/1.0 200 ok"), std::string::npos) << "v" << version << "\n" << r;
    EXPECT_NE(r.find("s_server"), std::string::npos) << "v" << version;
    for (int i = 0; i < 100 && ours.Results().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto res = ours.Results();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0], "error: shadow-tls: connection relayed to fallback") << "v" << version;
  }
}

// Version 3 against a TLS 1.3 server that does not mark its records: the first encrypted record
// fails the tag; a handshake that ends before any record is verified is reported as hijacked.
TEST_F(ShadowTLSInterop, V3AgainstPlainTLS13Server) {
  int hs = 0;
  Child server = Start(Peers()[1], &hs);
  ASSERT_GT(hs, 0);
  auto out = RunClient(hs, Option(3, "bob-pw"), {1, 2, 3});
  ASSERT_FALSE(out.status.has_value());
  EXPECT_NE(out.status.error().Text().find("shadow-tls v3: HMAC mismatch, possible data corruption"),
            std::string::npos)
      << out.status.error().Text();

  // A handshake that takes the plain server's ServerHello and stops there.
  st::TLSHandshakeFunc stop_after_hello =
      [](const context::Context&, net::ConnPtr c,
         st::TLSSessionIDGeneratorFunc gen) -> net::Task<Status> {
    component::tls::client::HelloParams p;
    p.server_name = "localhost";
    auto prepared = component::tls::client::OwnShape()->Prepare(p);
    if (!prepared) co_return Fail(prepared.error());
    std::array<uint8_t, 32> sid{};
    if (auto s = gen(prepared->raw, sid); !s) co_return s;
    std::copy(sid.begin(), sid.end(), prepared->raw.begin() + 39);
    const size_t n = prepared->raw.size();
    std::vector<uint8_t> rec(5 + n);
    rec[0] = 22;
    rec[1] = 3;
    rec[2] = 1;
    rec[3] = uint8_t(n >> 8);
    rec[4] = uint8_t(n);
    std::copy(prepared->raw.begin(), prepared->raw.end(), rec.begin() + 5);
    if (auto w = co_await c->Write(rec); !w) co_return Fail(w.error());
    std::array<uint8_t, 5> head{};
    if (auto s = co_await st::ReadFull(*c, head); !s) co_return s;
    std::vector<uint8_t> body((size_t(head[3]) << 8) | head[4]);
    co_return co_await st::ReadFull(*c, body);
  };
  auto hijacked = RunClient(hs, Option(3, "bob-pw"), {}, stop_after_hello);
  ASSERT_FALSE(hijacked.status.has_value());
  EXPECT_EQ(hijacked.status.error().Text(), "shadow-tls: traffic hijacked");
}

}  // namespace
}  // namespace velora::e2e
