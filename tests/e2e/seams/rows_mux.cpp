// Rows for outbounds that carry their streams inside another protocol: an outbound with an
// enabled smux section (its streams open inside multiplexed carriers to a server of ours that
// speaks the mux server side), the gost-relay outbound (a relay server of ours written from the
// relay request and response) and the ss outbound with the gost-plugin (a WebSocket with one
// smux stream, served by ours). Their TLS: the relay's hello takes the shape client-fingerprint
// names (the server of ours records the hello), and the gost-plugin and v2ray-plugin send the
// encrypted client hello of ech-opts to the ECH fixture of tests/e2e/tls, which opens it and relays
// the stream to our gost-plugin server or to ss-v2ray-plugin in front of ss-server.
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <mutex>
#include <openssl/evp.h>
#include <sstream>
#include <thread>

#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/seams/seams.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/websocket.h"
#include "common/base64/base64.h"
#include "common/net/io.h"
#include "component/ca/ca.h"
#include "component/tls/client/fingerprint.h"
#include "component/tls/client/hello.h"
#include "component/tls/tls.h"
#include "transport/gost/relay.h"
#include "transport/mux/session.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/websocket/websocket.h"
#include "transport/mux/protocol.h"
#include "transport/socks5/socks5.h"

namespace velora::seams {
namespace {

namespace asio = boost::asio;
namespace mux = orvane::transport::mux;
namespace onet = orvane::net;
namespace netip = orvane::netip;
using onet::Task;

// A loopback server on its own thread and io_context; every accepted connection runs serve.
class CoServer {
 public:
  using Serve = std::function<Task<void>(onet::ConnPtr)>;
  explicit CoServer(Serve serve) {
    auto l = onet::TCPListener::Listen(io_.get_executor(),
                                       netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = listener_->AddrPort().port();
    orvane::runtime::Spawn(io_.get_executor(), Loop(listener_.get(), std::move(serve)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CoServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static Task<void> Loop(onet::TCPListener* l, Serve serve) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(co_await asio::this_coro::executor, serve(*c));
    }
  }
  asio::io_context io_;
  std::unique_ptr<onet::TCPListener> listener_;
  int port_ = 0;
  std::thread thread_;
};

// What a server saw, shared with the row.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Relays c to dest (a loopback address of the row's echo server).
Task<void> RelayTo(onet::ConnPtr c, netip::AddrPort dest) {
  auto up = co_await onet::DialTCP(orvane::context::Background(), dest);
  if (!up) co_return;
  (void)co_await onet::wrap::Relay(c, *up, orvane::clock::System());
}

// The mux server behind an HTTP proxy: CONNECT answered 200, then a carrier whose streams are
// relayed to their destinations.
Task<void> ServeMuxProxy(onet::ConnPtr c, Seen* seen) {
  std::string head;
  std::array<uint8_t, 1> ch;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto r = co_await c->Read(ch);
    if (!r) co_return;
    head.push_back(static_cast<char>(ch[0]));
  }
  seen->Add("connect " + head.substr(0, head.find("\r\n")));
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!co_await c->Write({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()})) co_return;
  auto carrier = co_await mux::AcceptCarrier(c);
  if (!carrier) co_return;
  seen->Add(std::string("carrier ") + std::string(mux::ProtocolName(carrier->header.protocol)));
  auto session = mux::Session::New(carrier->conn, *mux::WireOf(carrier->header.protocol), false,
                                   mux::CarrierConfig(carrier->header.protocol, orvane::clock::System()));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto st = co_await session->Accept();
    if (!st) co_return;
    orvane::runtime::Spawn(ex, [s = *st, seen]() -> Task<void> {
      auto req = co_await mux::ReadStreamRequest(*s);
      if (!req) co_return;
      seen->Add("stream " + req->destination.String());
      auto dest = req->destination.UDPAddr();
      if (!dest) co_return;
      co_await RelayTo(mux::ServerStream(s), *dest);
    });
  }
}

// A gost relay server: reads the request (its address feature names the target), answers
// success and relays.
Task<void> ServeGostRelay(onet::ConnPtr c, Seen* seen) {
  std::array<uint8_t, 4> head;
  if (!co_await orvane::net::ReadFull(*c, head)) co_return;
  std::vector<uint8_t> features(static_cast<size_t>(head[2] << 8 | head[3]));
  if (!co_await orvane::net::ReadFull(*c, features)) co_return;
  std::optional<netip::AddrPort> target;
  for (size_t i = 0; i + 3 <= features.size();) {
    const uint8_t type = features[i];
    const size_t len = static_cast<size_t>(features[i + 1] << 8 | features[i + 2]);
    if (i + 3 + len > features.size()) co_return;
    const uint8_t* d = features.data() + i + 3;
    if (type == 2 && len == 7 && d[0] == 1) {
      target = netip::MustParseAddrPort(std::to_string(d[1]) + "." + std::to_string(d[2]) + "." +
                                        std::to_string(d[3]) + "." + std::to_string(d[4]) + ":" +
                                        std::to_string(d[5] << 8 | d[6]));
    }
    i += 3 + len;
  }
  seen->Add("relay cmd " + std::to_string(head[1]) + " to " +
            (target ? target->String() : std::string("-")));
  const std::array<uint8_t, 4> ok = {1, 0, 0, 0};
  if (!target || !co_await c->Write(ok)) co_return;
  co_await RelayTo(c, *target);
}

// An ss server behind the gost websocket plugin: the upgrade answered, one smux stream in the
// WebSocket, the ss stream in it, relayed to its destination.
Task<void> ServeGostPlugin(onet::ConnPtr raw, Seen* seen) {
  auto bio = onet::wrap::BufferedConn::New(raw);
  std::string head;
  std::array<uint8_t, 1> ch;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto r = co_await bio->Read(ch);
    if (!r) co_return;
    head.push_back(static_cast<char>(ch[0]));
  }
  seen->Add("upgrade " + head.substr(0, head.find("\r\n")));
  auto k = head.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) co_return;
  const std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: " +
      onet::wrap::GetWebSocketSecAccept(key) + "\r\n\r\n";
  if (!co_await bio->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()})) {
    co_return;
  }
  auto ws = std::make_shared<orvane::transport::websocket::WebsocketConn>(
      bio, orvane::transport::websocket::Role::kServer, orvane::clock::System());
  auto session = mux::Session::New(ws, mux::Wire::kSmux1, false,
                                   orvane::transport::gost::RelayMuxConfig(orvane::clock::System()));
  auto st = co_await session->Accept();
  if (!st) co_return;
  auto cipher = orvane::transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "pw");
  if (!cipher) co_return;
  auto ss = (*cipher)->StreamConn(*st);
  auto dest = co_await orvane::transport::socks5::ReadAddr(*ss);
  if (!dest || !dest->UDPAddr()) co_return;
  seen->Add("ss to " + dest->String());
  co_await RelayTo(ss, *dest->UDPAddr());
}

SEAM_ROW(SmuxWrapperCarriesStreamsInOneCarrier) {
  RecordingServer echo;
  Seen seen;
  CoServer proxy([&seen](onet::ConnPtr c) { return ServeMuxProxy(c, &seen); });
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: M, type: http, server: 127.0.0.1, port: " +
                    std::to_string(proxy.port()) +
                    ", smux: {enabled: true, protocol: yamux, padding: true}}\n"
                    "rules: ['MATCH,M']\n"),
            "");
  int a = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(a, 0);
  EXPECT_EQ(Exchange(a, "ping", 4), "ping");
  int b = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(b, 0);
  EXPECT_EQ(Exchange(b, "pong", 4), "pong");
  ::close(a);
  ::close(b);
  const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ(seen.Lines(), (std::vector<std::string>{"connect CONNECT sp.mux.sing-box.arpa:444 HTTP/1.1",
                                                    "carrier yamux", "stream " + dest,
                                                    "stream " + dest}));
  auto proxies = f.Result("getProxies");
  ASSERT_TRUE(proxies.is_object());
  EXPECT_NE(json::serialize(proxies).find("\"smux\":true"), std::string::npos);
}

SEAM_ROW(GostRelayCarriesStreams) {
  RecordingServer echo;
  Seen seen;
  CoServer relay([&seen](onet::ConnPtr c) { return ServeGostRelay(c, &seen); });
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: G, type: gost-relay, server: 127.0.0.1, port: " +
                    std::to_string(relay.port()) +
                    ", username: u, password: p}\n"
                    "rules: ['MATCH,G']\n"),
            "");
  int a = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(a, 0);
  EXPECT_EQ(Exchange(a, "ping", 4), "ping");
  ::close(a);
  EXPECT_EQ(seen.Lines(), std::vector<std::string>{"relay cmd 1 to 127.0.0.1:" +
                                                   std::to_string(echo.port())});
}

SEAM_ROW(GostPluginCarriesTheSsStream) {
  RecordingServer echo;
  Seen seen;
  CoServer server([&seen](onet::ConnPtr c) { return ServeGostPlugin(c, &seen); });
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: S, type: ss, server: 127.0.0.1, port: " +
                    std::to_string(server.port()) +
                    ", cipher: aes-128-gcm, password: pw, plugin: gost-plugin,"
                    " plugin-opts: {mode: websocket, host: ws.test, path: /g}}\n"
                    "rules: ['MATCH,S']\n"),
            "");
  int a = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(a, 0);
  EXPECT_EQ(Exchange(a, "ping", 4), "ping");
  ::close(a);
  EXPECT_EQ(seen.Lines(), (std::vector<std::string>{
                              "upgrade GET /g HTTP/1.1",
                              "ss to 127.0.0.1:" + std::to_string(echo.port())}));
}

// TLS in front of the gost relay: the server of ours records the first record (the hello), then
// runs the TLS server with the test's leaf over it and serves the relay inside.
Task<void> ServeGostRelayTLS(onet::ConnPtr raw, std::shared_ptr<const orvane::component::tls::ServerConfig> cfg,
                             Seen* seen, Seen* hellos) {
  std::vector<uint8_t> rec(5);
  if (!co_await orvane::net::ReadFull(*raw, rec)) co_return;
  rec.resize(5 + static_cast<size_t>(rec[3] << 8 | rec[4]));
  if (!co_await orvane::net::ReadFull(*raw, std::span(rec).subspan(5))) co_return;
  hellos->Add(std::string(rec.begin(), rec.end()));
  auto replay = std::make_shared<onet::wrap::CachedConn>(raw, rec);
  auto tls = orvane::component::tls::Conn::Server(replay, std::move(cfg));
  if (!co_await tls->Handshake()) co_return;
  co_await ServeGostRelay(tls, seen);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a hello offers, GREASE values folded into one placeholder: the cipher suites in order and
// the extension types as a set (some browsers shuffle them; the padding extension comes and goes
// with the hello's length).
namespace tc = orvane::component::tls::client;
struct Offer {
  std::vector<uint16_t> suites;
  std::vector<uint16_t> extensions;
  bool operator==(const Offer&) const = default;
};
Offer OfferOf(const tc::ClientHello& h) {
  auto norm = [](uint16_t v) { return tc::IsGrease(v) ? uint16_t{0x0a0a} : v; };
  Offer o;
  for (uint16_t c : h.cipher_suites) o.suites.push_back(norm(c));
  for (const auto& e : h.extensions) {
    if (e.type != 0x0015) o.extensions.push_back(norm(e.type));
  }
  std::sort(o.extensions.begin(), o.extensions.end());
  return o;
}
std::string Show(const Offer& o) {
  std::string s = "suites";
  for (uint16_t v : o.suites) s += " " + std::to_string(v);
  s += " / extensions";
  for (uint16_t v : o.extensions) s += " " + std::to_string(v);
  return s;
}
void PrintTo(const Offer& o, std::ostream* os) { *os << Show(o); }
// The offer of the shape a fingerprint word selects, prepared as the relay's TLS prepares it.
std::optional<Offer> ShapeOffer(const std::string& word) {
  tc::Fingerprints table([] { return uint64_t{7}; });
  auto id = table.GetFingerprint(word);
  if (!id) return std::nullopt;
  auto shape = tc::ShapeOf(*id);
  if (!shape) return std::nullopt;
  tc::HelloParams p;
  p.server_name = "localhost";
  auto st = shape->Prepare(p);
  if (!st) return std::nullopt;
  return OfferOf(st->hello);
}

SEAM_ROW(GostRelayTLSHelloTakesTheClientFingerprint) {
  e2e::TempDir certs;
  ASSERT_TRUE(e2e::MakeCerts(certs));
  auto pair = orvane::component::ca::ParseKeyPair(Slurp(certs / "leaf.chain.pem"), Slurp(certs / "leaf.key"));
  ASSERT_TRUE(pair.has_value());
  auto tls = std::make_shared<orvane::component::tls::ServerConfig>();
  tls->certificate = [kp = *pair]() -> orvane::Result<orvane::component::ca::KeyPair> { return kp; };
  Seen seen, hellos;
  CoServer relay([&](onet::ConnPtr c) { return ServeGostRelayTLS(c, tls, &seen, &hellos); });
  const std::string pin = e2e::CertFingerprint(certs / "leaf.pem");
  // One proxy per fingerprint word, each picked by its target port.
  const std::vector<std::string> words = {"", "chrome", "firefox"};
  std::vector<std::unique_ptr<RecordingServer>> targets;
  std::string proxies, rules;
  for (size_t i = 0; i < words.size(); ++i) {
    targets.push_back(std::make_unique<RecordingServer>(RecordingServer::Http("via " + words[i])));
    const std::string name = "G" + std::to_string(i);
    proxies += "  - {name: " + name + ", type: gost-relay, server: 127.0.0.1, port: " +
               std::to_string(relay.port()) + ", tls: true, sni: localhost, fingerprint: " + pin +
               (words[i].empty() ? "" : ", client-fingerprint: " + words[i]) + "}\n";
    rules += "'DST-PORT," + std::to_string(targets.back()->port()) + "," + name + "', ";
  }
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n" + proxies + "rules: [" + rules +
                    "'MATCH,REJECT']\n"),
            "");
  std::optional<Offer> plain;
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE("client-fingerprint '" + words[i] + "'");
    const size_t before = hellos.Lines().size();
    EXPECT_EQ(HttpGetVia(f.mixed, targets[i]->Url("/")), "via " + words[i]);
    auto lines = hellos.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    const std::string& rec = lines.back();
    ASSERT_GT(rec.size(), 5u);
    EXPECT_EQ(rec[0], 0x16);
    auto hello = tc::ParseClientHello(
        std::span(reinterpret_cast<const uint8_t*>(rec.data()) + 5, rec.size() - 5));
    ASSERT_TRUE(hello.has_value()) << hello.error().Text();
    const Offer got = OfferOf(*hello);
    if (words[i].empty()) {
      plain = got;
      continue;
    }
    auto want = ShapeOffer(words[i]);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(got, *want);
    ASSERT_TRUE(plain.has_value());
    EXPECT_NE(got, *plain) << "the standard client's hello was sent";
  }
  EXPECT_EQ(seen.Lines().size(), words.size());
}

// One ECHConfig (version 0xfe0d, DHKEM X25519, HKDF-SHA256, AES-128-GCM) for other.example and
// its private key: the fixture's arguments and the Base64 list for ech-opts.
struct EchKeys {
  std::string key_hex, config_hex, list64;
};
EchKeys MakeEchKeys() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  uint8_t priv[32], pub[32];
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &len);
  EVP_PKEY_free(k);
  tc::Writer c;
  c.U8(7);
  c.U16(0x0020);
  c.PutPrefixed(2, std::span<const uint8_t>(pub, 32));
  c.U16(4);
  c.U16(0x0001);
  c.U16(0x0001);
  c.U8(32);
  size_t name = c.Open(1);
  c.Put(std::string_view("other.example"));
  c.Close(name, 1);
  c.U16(0);
  tc::Writer w;
  w.U16(0xfe0d);
  w.PutPrefixed(2, c.bytes());
  const tc::Bytes config = w.Take();
  tc::Writer lw;
  lw.PutPrefixed(2, config);
  const tc::Bytes list = lw.Take();
  auto hex = [](std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
    return s;
  };
  return {hex(std::span<const uint8_t>(priv, 32)), hex(config),
          orvane::base64::Encode(orvane::base64::kStdEncoding,
                                 std::string_view(reinterpret_cast<const char*>(list.data()), list.size()))};
}

bool HaveEchFixture() {
  return e2e::HaveProgram("python3") &&
         e2e::Sh("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") == 0;
}

// The ECH fixture in accept mode for the leaf in certs, relaying to port; its report lines.
e2e::Child StartEchFixture(const e2e::TempDir& certs, const EchKeys& keys, int forward, int* port) {
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  const std::string script = std::string(root ? root : ".") + "/tests/e2e/tls/ech_server.py";
  return e2e::StartPeer(
      [&](int p) {
        return e2e::Child({"python3", script, "--port", std::to_string(p), "--ech-key", keys.key_hex,
                           "--ech-config", keys.config_hex, "--mode", "accept", "--cert",
                           certs / "leaf.chain.pem", "--key", certs / "leaf.key", "--report",
                           certs / "report.jsonl", "--forward", "127.0.0.1:" + std::to_string(forward)},
                          certs / "fixture.log");
      },
      port);
}

// The first report of the fixture (written when its connection ends).
json::object EchReport(const e2e::TempDir& certs) {
  std::string text;
  WaitUntil([&] {
    text = Slurp(certs / "report.jsonl");
    return !text.empty();
  });
  if (text.empty()) return {};
  return json::parse(text.substr(0, text.find('\n'))).as_object();
}

void ExpectInnerHelloAccepted(const json::object& r) {
  EXPECT_EQ(r.contains("outer_has_ech") ? r.at("outer_has_ech") : json::value(), json::value(true))
      << json::serialize(r);
  EXPECT_EQ(r.contains("outer_sni") ? r.at("outer_sni") : json::value(), json::value("other.example"))
      << json::serialize(r);
  EXPECT_EQ(r.contains("inner_sni") ? r.at("inner_sni") : json::value(), json::value("localhost"))
      << json::serialize(r);
  EXPECT_EQ(r.contains("handshake") ? r.at("handshake") : json::value(), json::value("done"))
      << json::serialize(r);
}

SEAM_ROW(GostPluginSendsTheEncryptedClientHello) {
  if (!HaveEchFixture()) GTEST_SKIP() << "python3-cryptography not installed";
  e2e::TempDir certs;
  ASSERT_TRUE(e2e::MakeCerts(certs));
  const EchKeys keys = MakeEchKeys();
  RecordingServer web(RecordingServer::Http("behind ech"));
  Seen seen;
  CoServer server([&seen](onet::ConnPtr c) { return ServeGostPlugin(c, &seen); });
  int ech_port = 0;
  e2e::Child fixture = StartEchFixture(certs, keys, server.port(), &ech_port);
  ASSERT_GT(fixture.pid(), 0);
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: S, type: ss, server: 127.0.0.1, port: " +
                    std::to_string(ech_port) +
                    ", cipher: aes-128-gcm, password: pw, plugin: gost-plugin,"
                    " plugin-opts: {mode: websocket, host: localhost, path: /g, tls: true,"
                    " skip-cert-verify: true, ech-opts: {enable: true, config: '" +
                    keys.list64 + "'}}}\nrules: ['MATCH,S']\n"),
            "");
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "behind ech") << Slurp(certs / "fixture.log");
  ExpectInnerHelloAccepted(EchReport(certs));
  EXPECT_EQ(seen.Lines(), (std::vector<std::string>{
                              "upgrade GET /g HTTP/1.1",
                              "ss to 127.0.0.1:" + std::to_string(web.port())}));
}

SEAM_ROW(V2rayPluginSendsTheEncryptedClientHello) {
  if (!HaveEchFixture()) GTEST_SKIP() << "python3-cryptography not installed";
  for (const char* p : {"ss-server", "ss-v2ray-plugin"}) {
    if (!e2e::HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  e2e::TempDir certs;
  ASSERT_TRUE(e2e::MakeCerts(certs));
  const EchKeys keys = MakeEchKeys();
  RecordingServer web(RecordingServer::Http("behind ech"));
  int ss_port = 0, plugin_port = 0, ech_port = 0;
  e2e::Child ss = e2e::StartPeer(
      [](int p) {
        return e2e::Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "pw", "-m",
                           "chacha20-ietf-poly1305"});
      },
      &ss_port);
  ASSERT_GT(ss.pid(), 0);
  // The plugin server speaks plain websocket: the fixture in front of it ends the TLS.
  e2e::Child plugin = e2e::StartPeer(
      [&](int p) {
        return e2e::Child({"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
                           std::to_string(p), "-remoteAddr", "127.0.0.1", "-remotePort",
                           std::to_string(ss_port), "-path", "/v", "-loglevel", "none"});
      },
      &plugin_port);
  ASSERT_GT(plugin.pid(), 0);
  e2e::Child fixture = StartEchFixture(certs, keys, plugin_port, &ech_port);
  ASSERT_GT(fixture.pid(), 0);
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: V, type: ss, server: 127.0.0.1, port: " +
                    std::to_string(ech_port) +
                    ", cipher: chacha20-ietf-poly1305, password: pw, plugin: v2ray-plugin,"
                    " plugin-opts: {mode: websocket, host: localhost, path: /v, tls: true, mux: true,"
                    " skip-cert-verify: true, ech-opts: {enable: true, config: '" +
                    keys.list64 + "'}}}\nrules: ['MATCH,V']\n"),
            "");
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "behind ech") << Slurp(certs / "fixture.log");
  ExpectInnerHelloAccepted(EchReport(certs));
}

}  // namespace
}  // namespace velora::seams
