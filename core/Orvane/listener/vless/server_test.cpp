#include "listener/vless/server.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include <boost/json/parse.hpp>

#include "constant/inbound_type.h"
#include "listener/listener.h"
#include "listener/listener_testing.h"
#include "listener/vless/inbound.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/encryption_testing.h"

namespace orvane::listener::vless {
namespace {

using net::Task;
using net::nettest::RunCo;
namespace enc = transport::vless::encryption;

constexpr const char* kPlain = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
constexpr const char* kVision = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";

vl::Uuid Id(std::string_view text) { return utils::UUIDMap(text).bytes; }

// A request header as a client writes it.
std::vector<uint8_t> Header(const vl::Uuid& id, std::string flow, uint8_t cmd,
                            uint8_t version = 0) {
  std::vector<uint8_t> h = {version};
  h.insert(h.end(), id.begin(), id.end());
  auto addons = vl::Addons{.flow = std::move(flow)}.Marshal();
  h.push_back(uint8_t(addons.size()));
  h.insert(h.end(), addons.begin(), addons.end());
  h.push_back(cmd);
  if (cmd != vl::kCommandMux) {
    const std::string host = "example.com";
    h.insert(h.end(), {0x01, 0xbb, vl::kAtypDomain, uint8_t(host.size())});
    h.insert(h.end(), host.begin(), host.end());
  }
  return h;
}

// Echoes the stream; datagrams are answered with their payload.
class EchoTunnel final : public testing::RecordingTunnel {
 protected:
  Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) override {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) break;
      if (!co_await conn->Write({b.data(), *n})) break;
    }
    (void)conn->Close();
  }
  void ServePacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    auto data = p->Data();
    std::vector<uint8_t> copy(data.begin(), data.end());
    runtime::Spawn(ex, [](constant::UDPPacketPtr p, std::vector<uint8_t> d) -> Task<void> {
      (void)co_await p->WriteBack(d, netip::HostNetAddr("example.com", 443));
      p->Drop();
    }(std::move(p), std::move(copy)), "echo");
  }

 public:
  net::Executor ex;  // where datagram answers are written from
};

struct Served {
  std::shared_ptr<EchoTunnel> tunnel = std::make_shared<EchoTunnel>();
  ServicePtr service;
  Served() {
    auto h = *bridge::ListenerHandler::New(
        {.tunnel = tunnel, .type = constant::Type::kVless,
         .additions = {adapter::inbound::WithInName("vl")}});
    auto s = std::make_shared<Service>(h);
    // "shared" twice: the later flow wins for both; "word" is not a UUID text.
    s->UpdateUsers({"plain", "vision", "odd", "shared", "shared", "worded"},
                   {kPlain, kVision, "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23",
                    "5e6f7081-92a3-44b5-c6d7-e8f90a1b2c34", "6f708192-a3b4-45c6-d7e8-f90a1b2c3d45",
                    "word"},
                   {"", "xtls-rprx-vision", "other-flow", "", "xtls-rprx-vision", ""});
    service = s;
  }
};

// Requests that are refused, with the error the service returns, and requests that reach the
// tunnel.
TEST(VlessService, RequestsAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    const char* error;  // empty: accepted
    const char* user = "";
  } cases[] = {
      {"version 1", Header(Id(kPlain), "", 1, 1), "unknown version: 1"},
      {"unknown id", Header(Id("7a8b9c0d-1e2f-4031-8425-364758697a8b"), "", 1),
       "unknown UUID: 7a8b9c0d-1e2f-4031-8425-364758697a8b"},
      {"vision asked by a plain user", Header(Id(kPlain), "xtls-rprx-vision", 1),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"user with another flow", Header(Id("4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23"), "other-flow", 1),
       "unknown flow: other-flow"},
      {"vision and udp", Header(Id(kVision), "xtls-rprx-vision", 2),
       "xtls-rprx-vision flow does not support UDP"},
      {"command 0", Header(Id(kPlain), "", 0), "unknown command: 0"},
      {"command 4", Header(Id(kPlain), "", 4), "unknown command: 4"},
      {"vision user without flow: plain", Header(Id(kVision), "", 1), "", "vision"},
      {"same name: later flow", Header(Id("5e6f7081-92a3-44b5-c6d7-e8f90a1b2c34"), "", 1), "",
       "shared"},
      {"word id", Header(utils::NewUUIDV5(utils::kNilUUID, "word").bytes, "", 1), "", "worded"},
      {"udp", Header(Id(kPlain), "", 2), "", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    RunCo([&]() -> Task<void> {
      s.tunnel->ex = co_await net::asio::this_coro::executor;
      auto [a, b] = net::Pipe(s.tunnel->ex, orvane::clock::System(), 1 << 16);
      CO_ASSERT(co_await a->Write(c.header));
      bridge::ConnMetadata m{.protocol = "vless"};
      if (*c.error) {
        auto st = co_await s.service->NewConnection({}, b, m);
        CO_ASSERT(!st);
        EXPECT_EQ(st.error().Text(), c.error);
        co_return;
      }
      runtime::Spawn(co_await net::asio::this_coro::executor,
                     [](ServicePtr svc, net::ConnPtr b, bridge::ConnMetadata m) -> Task<void> {
                       (void)co_await svc->NewConnection({}, b, m);
                       (void)b->Close();
                     }(s.service, b, m), "vless conn");
      // A datagram (2-byte length) or stream bytes; the first answer carries the response.
      std::vector<uint8_t> out = {'p', 'i', 'n', 'g'};
      const bool udp = std::string(c.name) == "udp";
      if (udp) out.insert(out.begin(), {0, 4});
      CO_ASSERT(co_await a->Write(out));
      std::vector<uint8_t> want = {0, 0};
      want.insert(want.end(), out.begin(), out.end());
      auto got = co_await net::nettest::ReadFull(*a, want.size());
      CO_ASSERT(got);
      EXPECT_EQ(*got, want);
      (void)a->Close();
    });
    if (*c.error) {
      EXPECT_EQ(s.tunnel->Count(), 0u);
      continue;
    }
    ASSERT_TRUE(s.tunnel->WaitFor(1));
    auto r = s.tunnel->Records()[0];
    EXPECT_EQ(r->in_user, c.user);
    EXPECT_EQ(r->in_name, "vl");
    EXPECT_EQ(r->host, "example.com");
    EXPECT_EQ(r->dst_port, 443);
  }
}

// The decryption layer in front of the request: our encryption client and VLESS client framing
// reach the echo; a client that skips the handshake is closed unanswered.
TEST(VlessService, DecryptionLayer) {
  auto kp = enc::testing::X25519Pair();
  Served s;
  runtime::WorkerPool workers{1};
  auto dec = enc::NewServer("mlkem768x25519plus.native.600s." + kp.server, clock::System(),
                            workers.Next());
  ASSERT_TRUE(dec) << dec.error().Text();
  auto cl = enc::NewClient("mlkem768x25519plus.native.0rtt." + kp.client, clock::System());
  ASSERT_TRUE(cl) << cl.error().Text();
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain request to a decrypting server");
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 16);
      runtime::Spawn(co_await net::asio::this_coro::executor,
                     HandleConn(b, s.service, *dec, {}, clock::System(), std::chrono::seconds(1)),
                     "vless conn");
      net::ConnPtr c = a;
      if (encrypt) {
        auto e = co_await (*cl)->Handshake(a);
        CO_ASSERT(e);
        c = *e;
      }
      auto dst = *vl::DomainDst("example.com", 443, false);
      auto v = std::make_shared<vl::Conn>(c, Id(kPlain), nullptr, dst);
      std::vector<uint8_t> msg = {'s', 'e', 'a', 'l', 'e', 'd'};
      CO_ASSERT(co_await v->Write(msg));
      auto got = co_await net::nettest::ReadFull(*v, msg.size());
      if (encrypt) {
        CO_ASSERT(got);
        EXPECT_EQ(*got, msg);
      } else {
        EXPECT_FALSE(got.has_value());
      }
      (void)v->Close();
    });
  }
  EXPECT_EQ(s.tunnel->Count(), 1u);
  (void)(*dec)->Close();
}

// The settings checks of New, before any socket opens.
TEST(VlessListener, RefusesWhatThisBuildDoesNotServe) {
  struct Case {
    const char* name;
    config::VlessServer cfg;
    const char* error;
  } cases[] = {
      {"nothing in front", {}, "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config"},
      {"decryption none", {.decryption = "none"}, "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config"},
      {"xhttp mode", {.xhttp_config = {.mode = "stream-sideways"}, .allow_insecure = true}, "unsupported xhttp mode"},
      {"client auth", {.client_auth_type = "require-any", .allow_insecure = true}, "client-auth requires certificate"},
      {"cert and reality", {.certificate = "c", .private_key = "k", .reality_config = {.private_key = "r"}},
       "security modes are mutually exclusive: certificate, reality"},
      {"reality with a short key", {.reality_config = {.private_key = "AAAA"}}, "invalid private key"},
      // The camouflage layers are built: their own settings are checked.
      {"shadow-tls without a version", {.shadow_tls = {true}}, "shadow-tls: unknown protocol version: 0"},
      {"res-tls without its site", {.res_tls = {.enable = true}}, "restls: dest is required"},
      {"jls without a site", {.jls_config = {true}}, "jls: dest is required"},
  };
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  Env env{.workers = &workers, .clock = clock::System()};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cfg.listen = "127.0.0.1:0";
    adapter::inbound::ListenConfig lc(nullptr, clock::System());
    auto l = Listener::New(env, lc, c.cfg, tunnel, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.error);
  }
}

// The TLS ALPN list of each combination of HTTP carriers.
TEST(VlessListener, AlpnOfTheCarriers) {
  struct Case {
    bool ws, grpc, xhttp;
    std::vector<std::string> alpn;
  } cases[] = {
      {false, false, false, {}},
      {true, false, false, {"http/1.1"}},
      {false, true, false, {"h2"}},
      {true, true, false, {"h2", "http/1.1"}},
      {false, false, true, {"h2", "http/1.1"}},
      {true, false, true, {"h2", "http/1.1"}},
      {false, true, true, {"http/1.1", "h2"}},
      {true, true, true, {"h2", "http/1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ws) + std::to_string(c.grpc) + std::to_string(c.xhttp));
    carrier::Config cc{.ws_path = c.ws ? "/ws" : "", .grpc_service_name = c.grpc ? "svc" : ""};
    EXPECT_EQ(Alpn(cc, c.xhttp), c.alpn);
  }
}

std::string MuxText() {
  jsonw::Writer w;
  config::MuxOption{}.WriteJSON(w);
  return w.Take();
}

TEST(VlessServerRecord, GoldenText) {
  config::VlessServer v{.enable = true,
                        .listen = "127.0.0.1:1",
                        .users = {{"u", "id", "xtls-rprx-vision"}},
                        .decryption = "none"};
  EXPECT_EQ(
      v.String(),
      R"({"Enable":true,"Listen":"127.0.0.1:1","Users":[{"Username":"u","UUID":"id","Flow":"xtls-rprx-vision"}],)"
      R"("Decryption":"none","WsPath":"","XHTTPConfig":{"Path":"","Host":"","Mode":"","XPaddingBytes":"",)"
      R"("XPaddingObfsMode":false,"XPaddingKey":"","XPaddingHeader":"","XPaddingPlacement":"","XPaddingMethod":"",)"
      R"("UplinkHTTPMethod":"","SessionPlacement":"","SessionKey":"","SeqPlacement":"","SeqKey":"",)"
      R"("UplinkDataPlacement":"","UplinkDataKey":"","UplinkChunkSize":"","NoSSEHeader":false,)"
      R"("ScStreamUpServerSecs":"","ScMaxBufferedPosts":"","ScMaxEachPostBytes":""},"GrpcServiceName":"",)"
      R"("Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"",)"
      R"("AllowInsecure":false,"shadow-tls":{"Enable":false},"res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""},)"
      R"("jls-config":{"Enable":false},"reality-config":{"PrivateKey":""},"mux-option":)" +
          MuxText() + "}");
}

}  // namespace
}  // namespace orvane::listener::vless

namespace orvane::listener::vless {
namespace {

Result<constant::InboundListenerPtr> ParseEntry(std::string_view json) {
  return BuiltinTypes()->Parse(boost::json::parse(json).as_object());
}

// The `vless` row of the listeners list: decoding, the record it builds, and Listen.
TEST(VlessInbound, ParseListenerRow) {
  struct Bad {
    const char* entry;
    const char* error;  // a part of the error text
  } bad[] = {
      {R"({"type":"vless","name":"v"})", "unset fields: users"},
      {R"({"type":"vless","name":"v","users":[{"username":"a"}]})", "unset fields: uuid"},
  };
  for (const auto& c : bad) {
    auto r = ParseEntry(c.entry);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
  struct Good {
    const char* entry;
    const char* raw;
  } good[] = {
      {R"({"type":"vless","name":"v","port":"7001,7003-7004","allow-insecure":true,"users":[]})",
       "0.0.0.0:7001,0.0.0.0:7003,0.0.0.0:7004"},
      {R"({"type":"vless","name":"v","listen":"::1","port":443,"allow-insecure":true,)"
       R"("users":[{"uuid":"x"}]})",
       "[::1]:443"},
      {R"({"type":"vless","name":"v","allow-insecure":true,"users":[{"uuid":"x"}]})", "0.0.0.0:0"},
  };
  for (const auto& c : good) {
    auto r = ParseEntry(c.entry);
    ASSERT_TRUE(r) << c.entry << ": " << r.error().Text();
    EXPECT_EQ((*r)->RawAddress(), c.raw);
    EXPECT_EQ((*r)->Address(), "");
  }
  const char* base =
      R"({"type":"vless","name":"v","listen":"127.0.0.1","allow-insecure":true,)"
      R"("users":[{"username":"a","uuid":"x","flow":"xtls-rprx-vision"}],"xhttp-config":{"path":"/p"}})";
  auto a = *ParseEntry(base);
  auto changed = *ParseEntry(
      R"({"type":"vless","name":"v","listen":"127.0.0.1","allow-insecure":true,)"
      R"("users":[{"username":"a","uuid":"y","flow":"xtls-rprx-vision"}],"xhttp-config":{"path":"/p"}})");
  EXPECT_TRUE(a->Config()->Equal(*(*ParseEntry(base))->Config()));
  EXPECT_FALSE(a->Config()->Equal(*changed->Config()));
  auto cfg = std::dynamic_pointer_cast<inbound::Config<VlessOption>>(a->Config());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Get().xhttp_config.path, "/p");
  EXPECT_EQ(cfg->Get().users.at(0).flow, "xtls-rprx-vision");

  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  Env env{.workers = &workers, .settings = std::make_shared<adapter::inbound::Settings>(),
          .clock = clock::System()};
  auto* b = dynamic_cast<inbound::Base*>(a.get());
  ASSERT_TRUE(b);
  b->Attach(env);
  ASSERT_TRUE(a->Listen(tunnel));
  EXPECT_EQ(a->Address().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(a->Address(), "127.0.0.1:0");
  EXPECT_TRUE(a->Close());
  auto refused = ParseEntry(
      R"({"type":"vless","name":"v","listen":"127.0.0.1","users":[],"certificate":"c",)"
      R"("private-key":"k","reality-config":{"dest":"example.com:443","private-key":"r",)"
      R"("short-id":[""],"server-names":["example.com"]}})");
  // The entry is read, so the rest of its profile applies, but it refuses to listen with the
  // check's reason and opens nothing.
  ASSERT_TRUE(refused) << refused.error().Text();
  auto* rb = dynamic_cast<inbound::Base*>(refused->get());
  ASSERT_TRUE(rb);
  rb->Attach(env);
  auto st = (*refused)->Listen(tunnel);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "security modes are mutually exclusive: certificate, reality");
  EXPECT_EQ((*refused)->Address(), "");
}

}  // namespace
}  // namespace orvane::listener::vless
