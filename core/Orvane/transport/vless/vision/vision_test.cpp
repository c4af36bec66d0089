#include "transport/vless/vision/vision.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/tls/tls.h"

namespace orvane::transport::vless::vision {
namespace {

using Bytes = std::vector<uint8_t>;
using net::nettest::RunCo;
namespace asio = boost::asio;

Uuid TestUuid() {
  Uuid u;
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i + 1);
  return u;
}

buf::Buffer BufferOf(const Bytes& b) {
  buf::Buffer out = buf::Buffer::WithHeadroom(kLongHeader, b.size(), kMaxPadding);
  (void)out.Write(b);
  return out;
}

// A TLS 1.3 ServerHello record: session id of sid bytes, the cipher, supported_versions 1.3
// unless tls12.
Bytes ServerHello(uint16_t cipher, bool tls12 = false, size_t sid = 32) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(uint8_t(sid));
  body.insert(body.end(), sid, 0x22);
  body.push_back(uint8_t(cipher >> 8));
  body.push_back(uint8_t(cipher));
  body.push_back(0);  // compression
  Bytes ext = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  ext.insert(ext.end(), 32, 0x33);  // key share
  if (!tls12) ext.insert(ext.end(), {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes hs = {0x02, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

TEST(VisionFilter, ServerHelloDecidesTheSwitch) {
  struct Case {
    std::string name;
    Bytes hello;
    bool tls13, enable;
  };
  for (const auto& c : std::vector<Case>{
           {"TLS 1.3 AES-128-GCM", ServerHello(0x1301), true, true},
           {"TLS 1.3 CHACHA20", ServerHello(0x1303), true, true},
           {"TLS 1.3 AES-128-CCM-8", ServerHello(0x1305), true, false},
           {"TLS 1.3 unknown suite", ServerHello(0x1399), true, false},
           {"TLS 1.2", ServerHello(0xC02F, true), false, false},
       }) {
    Inspection st;
    FilterTLS(st, c.hello);
    EXPECT_TRUE(st.is_tls && st.is_tls12_or_above) << c.name;
    EXPECT_EQ(st.enable_xtls, c.enable) << c.name;
    EXPECT_EQ(st.packets_to_filter, 0) << c.name;
    EXPECT_EQ(st.remaining_server_hello, 0u) << c.name;
  }
}

TEST(VisionFilter, ServerHelloOverTwoChunksAndClientHello) {
  const Bytes hello = ServerHello(0x1302);
  Inspection st;
  FilterTLS(st, std::span<const uint8_t>(hello).first(90));
  EXPECT_FALSE(st.enable_xtls);
  EXPECT_EQ(st.remaining_server_hello, hello.size() - 90);
  EXPECT_EQ(st.packets_to_filter, 7);
  FilterTLS(st, std::span<const uint8_t>(hello).subspan(90));
  EXPECT_TRUE(st.enable_xtls);
  EXPECT_EQ(st.cipher, 0x1302);
  EXPECT_EQ(st.packets_to_filter, 0);

  Inspection client;
  FilterTLS(client, Bytes{0x16, 0x03, 0x01, 0x00, 0x10, 0x01, 0, 0});
  EXPECT_TRUE(client.is_tls);
  EXPECT_FALSE(client.is_tls12_or_above);
  Inspection plain;
  for (int i = 0; i < 8; ++i) FilterTLS(plain, Bytes{'G', 'E', 'T', ' ', '/', ' '});
  EXPECT_FALSE(plain.is_tls);
  EXPECT_EQ(plain.packets_to_filter, 0);
}

TEST(VisionFraming, PaddingAndHeaders) {
  Random fixed{[](uint32_t n) { return n - 1; }};  // the longest padding of each draw
  Random none{[](uint32_t) { return 0u; }};
  struct Case {
    std::string name;
    size_t len;
    bool with_uuid, long_padding;
    Random rnd;
    size_t want_padding;
  };
  for (const auto& c : std::vector<Case>{
           {"100 bytes of hello, longest", 100, true, true, fixed, 800 + 499},
           {"100 bytes of hello, shortest", 100, true, true, none, 800},
           {"1000 bytes", 1000, false, true, fixed, 0},
           {"short padding", 10, false, false, fixed, 255},
           {"empty first frame", 0, true, true, none, 900},
       }) {
    const Uuid id = TestUuid();
    std::vector<uint8_t> pending = c.with_uuid ? std::vector<uint8_t>(id.begin(), id.end())
                                               : std::vector<uint8_t>{};
    buf::Buffer b = BufferOf(Bytes(c.len, 0x5A));
    ApplyPadding(b, kCommandPaddingContinue, pending, c.long_padding, c.rnd);
    const size_t head = (c.with_uuid ? 16 : 0) + 5;
    ASSERT_EQ(b.Len(), head + c.len + c.want_padding) << c.name;
    const uint8_t* h = b.data();
    if (c.with_uuid) { EXPECT_TRUE(std::equal(id.begin(), id.end(), h)) << c.name; }
    h += head - 5;
    EXPECT_EQ(h[0], 0) << c.name;
    EXPECT_EQ(size_t(h[1]) << 8 | h[2], c.len) << c.name;
    EXPECT_EQ(size_t(h[3]) << 8 | h[4], c.want_padding) << c.name;
    EXPECT_TRUE(pending.empty()) << c.name;
    for (size_t i = head + c.len; i < b.Len(); ++i) ASSERT_EQ(b.data()[i], 0) << c.name;
  }
}

TEST(VisionFraming, ReshapeCutsBeforeTheLastRecordOrAt4096) {
  // 20,000 bytes with an application-data record header at 5,000 and at 15,000.
  Bytes data(20000, 0x41);
  for (size_t at : {5000u, 15000u}) data[at] = 0x17, data[at + 1] = 3, data[at + 2] = 3;
  auto pieces = ReshapeBuffer(BufferOf(data), kLongHeader, kMaxPadding);
  // 15,000 is past 8,171: the first cut is at 4,096; then the last header of the rest (at
  // 10,904) is past 8,171 too: 4,096 again; the rest (11,808 bytes) has its last header at
  // 6,808: cut there; 5,000 bytes remain.
  std::vector<size_t> sizes;
  Bytes joined;
  for (auto& p : pieces) {
    sizes.push_back(p.Len());
    EXPECT_LE(p.Len() + kLongHeader, 8192u);
    joined.insert(joined.end(), p.data(), p.data() + p.Len());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 6808, 5000}));
  EXPECT_EQ(joined, data);
  EXPECT_EQ(ReshapeBuffer(BufferOf(Bytes(8170)), 5, 0).size(), 1u);
}

// A carrier of the test: the raw connection, and bytes it still holds.
class FakeCarrier final : public net::ForwardingConn, public Carrier {
 public:
  FakeCarrier(net::ConnPtr c, net::ConnPtr raw, Bytes held)
      : ForwardingConn(std::move(c)), raw_(std::move(raw)), held_(std::move(held)) {}
  net::ConnPtr RawConn() const override { return raw_; }
  std::vector<uint8_t> TakeDecrypted() override { return {}; }
  std::vector<uint8_t> TakeUnprocessed() override { return std::exchange(held_, {}); }

 private:
  net::ConnPtr raw_;
  Bytes held_;
};

Bytes Frame(const Uuid* id, uint8_t cmd, const Bytes& content, size_t padding) {
  Bytes f;
  if (id) f.insert(f.end(), id->begin(), id->end());
  f.insert(f.end(), {cmd, uint8_t(content.size() >> 8), uint8_t(content.size()),
                     uint8_t(padding >> 8), uint8_t(padding)});
  f.insert(f.end(), content.begin(), content.end());
  f.insert(f.end(), padding, 0xEE);
  return f;
}

Task<Bytes> ReadN(net::Conn& c, size_t n) {
  Bytes b(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c.Read(std::span<uint8_t>(b).subspan(got));
    if (!r) break;
    got += *r;
  }
  b.resize(got);
  co_return b;
}

// After a frame with command 2 the reader delivers what the carrier held, then the raw
// connection; the writer frames its first write and goes on framing until the inspection ends.
TEST(VisionConn, DirectReadDrainsTheCarrierFirst) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto [raw_a, raw_b] = net::Pipe(ex, orvane::clock::System());
    const Uuid id = TestUuid();
    auto carrier = std::make_shared<FakeCarrier>(a, raw_a, Bytes{'h', 'e', 'l', 'd'});
    auto v = Conn::New(carrier, carrier, id);
    EXPECT_TRUE(v);
    if (!v) co_return;
    Bytes wire = Frame(&id, kCommandPaddingContinue, {'a', 'b'}, 3);
    Bytes second = Frame(nullptr, kCommandPaddingDirect, {'c'}, 7);
    wire.insert(wire.end(), second.begin(), second.end());
    EXPECT_TRUE(co_await b->Write(wire));
    const Bytes raw{'r', 'a', 'w'};
    EXPECT_TRUE(co_await raw_b->Write(raw));
    const Bytes delivered{'a', 'b', 'c', 'h', 'e', 'l', 'd', 'r', 'a', 'w'};
    EXPECT_EQ(co_await ReadN(**v, 10), delivered);
    EXPECT_TRUE((*v)->ReadSwitchedDirect());
    EXPECT_EQ((*v)->Upstream(), raw_a);

    // An empty first write is one frame of 21 header bytes and 900..1399 bytes of padding.
    EXPECT_TRUE(co_await (*v)->WriteBuffer(buf::Buffer::WithHeadroom(21, 0, 1400)));
    Bytes head = co_await ReadN(*b, 21);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), head.begin()));
    const size_t pad = size_t(head[19]) << 8 | head[20];
    EXPECT_TRUE(pad >= 900 && pad < 1400 && head[16] == 0 && head[17] == 0 && head[18] == 0);
  });
}

TEST(VisionConn, UnknownUuidAndUnknownCommandFail) {
  for (const bool bad_uuid : {true, false}) {
    RunCo([bad_uuid]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      auto [raw_a, raw_b] = net::Pipe(ex, orvane::clock::System());
      auto carrier = std::make_shared<FakeCarrier>(a, raw_a, Bytes{});
      Uuid other{};
      other[0] = 0xAB;
      const Uuid id = TestUuid();
      auto v = Conn::New(carrier, carrier, id);
      EXPECT_TRUE(v);
      if (!v) co_return;
      const auto frame = Frame(bad_uuid ? &other : &id, 9, {}, 0);
      EXPECT_TRUE(co_await b->Write(frame));
      Bytes got(4);
      auto r = co_await (*v)->Read(got);
      EXPECT_EQ(r ? std::string() : r.error().Text(),
                bad_uuid ? "XTLS Vision server responded unknown UUID: "
                           "ab000000-0000-0000-0000-000000000000"
                         : "XTLS Vision read unknown command: 9");
    });
  }
}

// Vision needs TLS 1.3 (or an encryption carrier) beneath: plain TCP and TLS 1.2 are refused.
TEST(VisionConn, CarrierChecks) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto plain = Conn::New(a, a, TestUuid());
    EXPECT_EQ(plain ? std::string() : plain.error().Text(),
              "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
    auto kp = component::ca::NewRandomTLSKeyPair("");
    EXPECT_TRUE(kp);
    if (!kp) co_return;
    auto pair = component::ca::ParseKeyPair(kp->cert_pem, kp->key_pem);
    EXPECT_TRUE(pair);
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      auto [c, s] = net::Pipe(ex, orvane::clock::System());
      auto scfg = std::make_shared<component::tls::ServerConfig>();
      scfg->certificate = [p = *pair]() -> Result<component::ca::KeyPair> { return p; };
      auto ccfg = std::make_shared<component::ca::ClientConfig>();
      ccfg->clock = orvane::clock::System();
      ccfg->insecure_skip_verify = true;
      ccfg->max_version = version;
      auto server = component::tls::Conn::Server(s, scfg);
      runtime::Spawn(ex, [server]() -> Task<void> { (void)co_await server->Handshake(); }, "tls");
      auto client = component::tls::Conn::Client(c, ccfg);
      EXPECT_TRUE(co_await client->Handshake());
      auto v = Conn::New(client, client, TestUuid());
      if (version == TLS1_2_VERSION) {
        EXPECT_EQ(v ? std::string() : v.error().Text(),
                  "XTLS Vision based on TLS 1.3 outer connection");
      } else {
        EXPECT_TRUE(v);
        if (v) { EXPECT_EQ((*v)->Upstream(), client); }
      }
      (void)c->Close();
      (void)s->Close();
    }
  });
}

}  // namespace
}  // namespace orvane::transport::vless::vision
