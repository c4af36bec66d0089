// The protocol plugins: the shared tools (generator, address length, connection identity, user
// data), every plugin's stream and datagrams against the test server's decoder over every kind of
// cipher, the chunking rules, and refusals of malformed chunks and datagrams without reading past
// them.
#include "transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/bytes/endian.h"
#include "common/crypto/cipher/stream.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "transport/ssr/ssrserver/client.h"
#include "transport/ssr/ssrserver/server.h"

namespace orvane::transport::ssr::protocol {
namespace {

namespace asio = boost::asio;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;
using tools::Bytes;

Bytes Key16() {
  Bytes k(16);
  for (int i = 0; i < 16; ++i) k[i] = uint8_t(0x30 + i);
  return k;
}

TEST(SsrTools, XorShiftAndChainPosition) {
  Bytes bin = Key16();
  tools::XorShift128Plus a, b;
  a.InitFromBinAndLength(bin, 1440);
  bin[0] = 0xA0;
  bin[1] = 0x05;
  b.InitFromBin(bin);
  for (int i = 0; i < 4; ++i) b.Next();
  EXPECT_EQ(a.State(), b.State());
  // Short input reads as zero-padded; the first step from (1, 0) is 1 << 23 ^ ... + 0.
  tools::XorShift128Plus c;
  const uint8_t one[] = {1};
  c.InitFromBin(one);
  EXPECT_EQ(c.State(), (std::array<uint64_t, 2>{1, 0}));
  const uint64_t t = 1 ^ (uint64_t{1} << 23);
  EXPECT_EQ(c.Next(), t ^ (t >> 17));
  EXPECT_EQ(ChainPos(8589934609ULL + 3, 7), 3u);
  EXPECT_EQ(ChainPos(8589934609ULL, 7), 0u);
}

std::string Hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

TEST(SsrTools, HmacKnownAnswers) {
  // RFC 2202 cases 1 and 2, twice each, so that re-keying the per-thread context is covered.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Hex(tools::HmacMD5(Bytes(16, 0x0b), tools::AsBytes("Hi There"))),
              "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(Hex(tools::HmacMD5(tools::AsBytes("Jefe"), tools::AsBytes("what do ya want for nothing?"))),
              "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(Hex(tools::HmacSHA1(Bytes(20, 0x0b), tools::AsBytes("Hi There"))),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(Hex(tools::HmacSHA1(tools::AsBytes("Jefe"), tools::AsBytes("what do ya want for nothing?"))),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  }
  EXPECT_EQ(Hex(tools::MD5Sum({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(tools::Crc32(tools::AsBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(tools::Adler32(tools::AsBytes("Wikipedia")), 0x11E60398u);
}

TEST(SsrTools, DataLengthOfTheFirstWrite) {
  struct Case {
    Bytes b;
    size_t head;
  };
  std::vector<Case> cases = {
      {Bytes(40, 0x01), 7}, {Bytes(80, 0x04), 19}, {[] {
                                                       Bytes b(80, 0);
                                                       b[0] = 3;
                                                       b[1] = 11;
                                                       return b;
                                                     }(),
                                                     15},
      {Bytes(80, 0x07), 30}, {Bytes(1, 0x01), 30}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      const size_t n = GetDataLength(c.b);
      EXPECT_GE(n, std::min(c.b.size(), c.head));
      EXPECT_LE(n, std::min(c.b.size(), c.head + 31));
    }
  }
  EXPECT_EQ(GetDataLength(Bytes(5, 0x01)), 5u);
}

TEST(SsrTools, ConnectionIdentity) {
  AuthState s;
  auto first = s.Next();
  EXPECT_GE(first.connection_id, 1u);
  EXPECT_LE(first.connection_id, 0x1000000u);
  auto second = s.Next();
  EXPECT_EQ(second.connection_id, first.connection_id + 1);
  EXPECT_EQ(second.client_id, first.client_id);
  // Above 0xFF000000 a new client id and a new start are drawn.
  s.Set({first.client_id, 0xFF000001u});
  auto fresh = s.Next();
  EXPECT_LE(fresh.connection_id, 0x1000000u);
}

TEST(SsrTools, UserDataFromTheParam) {
  Base b;
  b.key = Key16();
  struct Case {
    std::string param;
    bool from_param;
    std::array<uint8_t, 4> id;
    std::string key;  // from_param: the text the digest is of
  };
  std::vector<Case> cases = {
      {"1234:secret", true, {0xD2, 0x04, 0x00, 0x00}, "secret"},
      {"5:", true, {5, 0, 0, 0}, ""},
      {"12a4:secret", false, {}, ""},
      {"4294967296:secret", false, {}, ""},
      {"no-colon", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    b.param = c.param;
    auto md5 = InitUserData(b, "auth_aes128_md5", tools::MD5Sum);
    auto raw = InitUserData(b, "auth_chain_a", nullptr);
    if (c.from_param) {
      EXPECT_EQ(md5.user_id, c.id);
      EXPECT_EQ(md5.user_key, tools::MD5Sum(tools::AsBytes(c.key)));
      if (!c.key.empty()) {
        EXPECT_EQ(raw.user_key, Bytes(c.key.begin(), c.key.end()));
      } else {
        EXPECT_EQ(raw.user_key, b.key);  // nothing after the colon: the key of the outbound
      }
    } else {
      EXPECT_EQ(md5.user_key, b.key);
      EXPECT_EQ(raw.user_key, b.key);
    }
  }
}

TEST(SsrProtocol, RegistryAddsOverhead) {
  for (auto [name, o] : std::vector<std::pair<std::string, int>>{{"origin", 0},
                                                                 {"auth_sha1_v4", 7},
                                                                 {"auth_aes128_md5", 9},
                                                                 {"auth_aes128_sha1", 9},
                                                                 {"auth_chain_a", 4},
                                                                 {"auth_chain_b", 4}}) {
    Base b{Key16(), 5, "", clock::System()};
    ASSERT_TRUE(PickProtocol(name, b));
    EXPECT_EQ(b.overhead, 5 + o) << name;
  }
  Base b{Key16(), 0, "", clock::System()};
  auto bad = PickProtocol("Origin", b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "protocol Origin not supported");
}

// The client stack over a loopback pair; the server side decodes with the test server.
struct Roundtrip {
  std::string protocol, cipher, obfs;
};

std::vector<Roundtrip> AllCombinations() {
  std::vector<Roundtrip> out;
  for (auto p : ProtocolNames()) {
    for (const char* c : {"dummy", "aes-128-cfb", "chacha20-ietf", "rc4-md5"}) {
      out.push_back({std::string(p), c, "plain"});
    }
    out.push_back({std::string(p), "aes-256-ctr", "tls1.2_ticket_auth"});
  }
  return out;
}

TEST(SsrProtocol, StreamsRoundTripAgainstTheServer) {
  for (const auto& rt : AllCombinations()) {
    SCOPED_TRACE(rt.protocol + " / " + rt.cipher + " / " + rt.obfs);
    RunCo([&]() -> Task<void> {
      ssrserver::Config cfg;
      cfg.cipher = rt.cipher;
      cfg.password = "round-trip";
      cfg.obfs = rt.obfs;
      cfg.protocol = rt.protocol;
      cfg.protocol_param = "99:the-user-key";
      auto client = ssrserver::NewClient(cfg);
      CO_ASSERT(client.has_value());
      auto ex = co_await asio::this_coro::executor;
      auto pair = co_await net::nettest::LoopbackTcpPair();
      // Sizes: the address alone, an empty write, a byte, two full chunks of every plugin, and a
      // large write.
      const std::vector<size_t> sizes = {0, 1, 2800, 5600, 8100, 16200, 100000};
      size_t total = 7;
      for (size_t n : sizes) total += n;
      auto seen = std::make_shared<ssrserver::Seen>();
      auto got = std::make_shared<Bytes>();
      runtime::Spawn(ex, [pair, cfg, seen, got, total]() -> Task<void> {
        auto s = co_await ssrserver::Handshake(pair.server, cfg, seen.get());
        EXPECT_TRUE(s) << s.error().Text();
        if (!s) co_return;
        auto r = co_await net::nettest::ReadFull(**s, total, 3000);
        EXPECT_TRUE(r) << r.error().Text();
        if (!r) co_return;
        *got = *r;
        // Answer in parts of several sizes.
        for (size_t at = 0; at < r->size();) {
          const size_t n = std::min(r->size() - at, at % 3 == 0 ? size_t(1) : size_t(7000));
          (void)co_await (*s)->Write(std::span<const uint8_t>(*r).subspan(at, n));
          at += n;
        }
      });
      auto top = ssrserver::WrapStream(*client, pair.client);
      CO_ASSERT(top.has_value());
      Bytes sent = {0x01, 127, 0, 0, 1, 0x1F, 0x90};
      (void)co_await (*top)->Write(sent);
      for (size_t n : sizes) {
        auto d = net::nettest::Pattern(n, uint8_t(n));
        auto w = co_await (*top)->Write(d);
        CO_ASSERT(w.has_value() && *w == n);
        tools::Append(sent, d);
      }
      auto back = co_await net::nettest::ReadFull(**top, total, 4096);
      CO_ASSERT(back.has_value());
      EXPECT_TRUE(*back == sent);
      EXPECT_TRUE(*got == sent);
      if (rt.protocol != "origin") {
        EXPECT_EQ(seen->connection_id != 0, true);
      }
      if (rt.protocol.rfind("auth_aes128", 0) == 0 || rt.protocol.rfind("auth_chain", 0) == 0) {
        EXPECT_EQ(seen->user_id, 99u);
      }
      (void)pair.client->Close();
    });
  }
}

TEST(SsrProtocol, DatagramsRoundTripAgainstTheServer) {
  for (const auto& rt : AllCombinations()) {
    if (rt.obfs != "plain") continue;
    SCOPED_TRACE(rt.protocol + " / " + rt.cipher);
    RunCo([&]() -> Task<void> {
      ssrserver::Config cfg;
      cfg.cipher = rt.cipher;
      cfg.password = "udp";
      cfg.protocol = rt.protocol;
      cfg.protocol_param = "3:k";
      auto client = ssrserver::NewClient(cfg);
      CO_ASSERT(client.has_value());
      auto ex = co_await asio::this_coro::executor;
      auto a = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      auto b = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      CO_ASSERT(a && b);
      auto pc = ssrserver::WrapPacket(*client, *a);
      auto codec = ssrserver::NewPacketCodec(cfg);
      // Above this layer every datagram leads with its SOCKS address, so none is empty.
      for (size_t n : {1u, 7u, 100u, 1400u}) {
        auto payload = net::nettest::Pattern(n, 9);
        auto w = co_await pc->WriteTo(payload, *(*b)->LocalAddr());
        CO_ASSERT(w.has_value() && *w == n);
        Bytes buf(65536);
        auto r = co_await (*b)->ReadFrom(buf);
        CO_ASSERT(r.has_value());
        auto opened = codec->Open(std::span<const uint8_t>(buf).first(r->n));
        CO_ASSERT(opened.has_value());
        EXPECT_TRUE(*opened == payload);
        // The answer, through ReadFrom and through WaitReadFrom.
        auto sealed = codec->Seal(payload);
        CO_ASSERT(sealed.has_value());
        (void)co_await (*b)->WriteTo(*sealed, *r->addr);
        Bytes in(65536);
        auto got = co_await pc->ReadFrom(in);
        CO_ASSERT(got.has_value());
        EXPECT_TRUE(Bytes(in.begin(), in.begin() + static_cast<ptrdiff_t>(got->n)) == payload);
        (void)co_await (*b)->WriteTo(*sealed, *r->addr);
        auto d = co_await pc->WaitReadFrom();
        CO_ASSERT(d.has_value());
        EXPECT_TRUE(Bytes(d->data.Bytes().begin(), d->data.Bytes().end()) == payload);
      }
      (void)(*a)->Close();
      (void)(*b)->Close();
    });
  }
}

// A stream instance over a recording pipe, for looking at what one Encode produces.
struct Instance {
  std::shared_ptr<Conn> conn;
};
Instance MakeInstance(const std::string& name, int obfs_overhead, std::span<const uint8_t> iv,
                      const net::Executor& ex, net::ConnPtr under) {
  Base b{Key16(), obfs_overhead, "", clock::System()};
  auto p = PickProtocol(name, b);
  return {std::dynamic_pointer_cast<Conn>((*p)->StreamConn(std::move(under), iv))};
}

TEST(SsrProtocol, ChunkingRules) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    // auth_aes128: a write of 32,768 bytes with overhead 9 has no filler in any chunk.
    auto in = MakeInstance("auth_aes128_md5", 0, {}, ex, a);
    CO_ASSERT(in.conn != nullptr);
    Bytes out;
    CO_ASSERT(in.conn->protocol().Encode(out, Bytes(7, 1)).has_value());
    out.clear();
    CO_ASSERT(in.conn->protocol().Encode(out, Bytes(32768, 2)).has_value());
    size_t chunks = 0;
    for (std::span<const uint8_t> w(out); w.size() >= 5; ++chunks) {
      const size_t len = bytes::LoadLE16(w.data());
      EXPECT_EQ(w[4], 0x01);  // random part of length 0
      w = w.subspan(len);
    }
    EXPECT_EQ(chunks, 5u);  // 4 x 8100 + 368
    // auth_sha1_v4: after the header, 16,200 bytes are two chunks of 8,100 bytes.
    auto v4 = MakeInstance("auth_sha1_v4", 0, {}, ex, a);
    out.clear();
    CO_ASSERT(v4.conn->protocol().Encode(out, Bytes(7, 1)).has_value());
    out.clear();
    CO_ASSERT(v4.conn->protocol().Encode(out, Bytes(16200, 3)).has_value());
    std::vector<size_t> lens;
    for (std::span<const uint8_t> w(out); w.size() >= 2;) {
      lens.push_back(bytes::LoadBE16(w.data()));
      w = w.subspan(lens.back());
    }
    EXPECT_EQ(lens, (std::vector<size_t>{8109, 8109}));
    // auth_chain: at most 2,800 payload bytes a chunk; an empty first write still authenticates.
    auto ch = MakeInstance("auth_chain_a", 0, {}, ex, a);
    out.clear();
    CO_ASSERT(ch.conn->protocol().Encode(out, {}).has_value());
    EXPECT_GE(out.size(), 36u + 4u);
    // auth_aes128 sends nothing for an empty first write.
    auto e = MakeInstance("auth_aes128_sha1", 0, {}, ex, a);
    out.clear();
    CO_ASSERT(e.conn->protocol().Encode(out, {}).has_value());
    EXPECT_TRUE(out.empty());
  });
}

TEST(SsrProtocol, FillerRules) {
  // The random part's two forms.
  Bytes a, b, c;
  PackRandData(a, 127, false);
  PackRandData(b, 128, true);
  PackRandData(c, 128, false);
  EXPECT_EQ(a.size(), 128u);
  EXPECT_EQ(a[0], 0x80);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0xFF, 0x00, 0x83}));
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 3), (Bytes{0xFF, 0x83, 0x00}));
  EXPECT_EQ(c.size(), 131u);
  // auth_chain_b: a list value equal to n + overhead gives no filler from that entry.
  ChainBSizes sizes{{100}, {50, 60, 70, 80, 90, 95, 99, 100}};
  tools::XorShift128Plus g;
  EXPECT_EQ(ChainBRandLength(sizes, 4, 96, Key16(), g), 0);
  EXPECT_EQ(ChainBRandLength(sizes, 4, 1440, Key16(), g), 0);
  EXPECT_EQ(ChainARandLength(1441, Key16(), g), 0);
  // Sizes depend on the key alone: every connection of an outbound shares them.
  auto one = ChainBInitDataSize(Key16()), two = ChainBInitDataSize(Key16());
  EXPECT_EQ(one.list1, two.list1);
  EXPECT_GE(one.list1.size(), 4u);
  EXPECT_LE(one.list1.size(), 11u);
  EXPECT_TRUE(std::is_sorted(one.list2.begin(), one.list2.end()));
  // auth_aes128: a chunk of 1,451 bytes has no filler.
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [x, y] = net::Pipe(ex, orvane::clock::System());
    Base base{Key16(), 0, "", clock::System()};
    auto p = PickProtocol("auth_aes128_sha1", base);
    auto inst = std::dynamic_pointer_cast<Conn>((*p)->StreamConn(x, {}));
    Bytes out;
    CO_ASSERT(inst->protocol().Encode(out, Bytes(7, 1)).has_value());
    for (int i = 0; i < 20; ++i) {
      out.clear();
      CO_ASSERT(inst->protocol().Encode(out, Bytes(1451, 2)).has_value());
      EXPECT_EQ(out.size(), 1451u + 9u);
      EXPECT_EQ(out[4], 0x01);
    }
  });
}

// Malformed chunks and datagrams from the server are refused without reading past them.
TEST(SsrProtocol, MalformedInputIsRefused) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    // auth_sha1_v4: a chunk whose random-part length points past its payload, with valid CRC
    // and Adler-32.
    {
      auto in = MakeInstance("auth_sha1_v4", 0, {}, ex, a);
      Bytes c;
      bytes::AppendBE16(c, 12);
      bytes::AppendLE16(c, static_cast<uint16_t>(tools::Crc32({c.data(), 2})));
      c.push_back(0xFF);
      bytes::AppendBE16(c, 0x4000);
      c.push_back(0);
      bytes::AppendLE32(c, tools::Adler32(c));
      tools::Buffer src, dst;
      src.Write(c);
      auto s = in.conn->protocol().Decode(dst, src);
      EXPECT_FALSE(s);
      EXPECT_EQ(dst.Len(), 0u);
      // That refusal leaves raw mode behind; a bad CRC on a fresh instance keeps framed mode.
      tools::Buffer s1, d1;
      s1.Write(Bytes{1, 2, 3, 4, 5});
      EXPECT_TRUE(in.conn->protocol().Decode(d1, s1));
      EXPECT_EQ(d1.Len(), 5u);
      auto fresh = MakeInstance("auth_sha1_v4", 0, {}, ex, a);
      Bytes bad = {0x00, 0x10, 0x00, 0x00, 0x00};
      tools::Buffer s2, d2;
      s2.Write(bad);
      auto e = fresh.conn->protocol().Decode(d2, s2);
      EXPECT_FALSE(e);
      if (!e) { EXPECT_EQ(e.error().Text(), "auth_sha1_v4 decode data wrong crc32"); }
      s2.Write(bad);
      EXPECT_FALSE(fresh.conn->protocol().Decode(d2, s2));
    }
    // auth_aes128: the same with its MAC keyed by the user key and chunk number.
    {
      Base base{Key16(), 0, "", clock::System()};
      auto p = PickProtocol("auth_aes128_md5", base);
      auto inst = std::dynamic_pointer_cast<Conn>((*p)->StreamConn(a, {}));
      Bytes key = Key16();  // no param: the user key is the outbound's key
      bytes::AppendLE32(key, 1);
      Bytes c;
      bytes::AppendLE16(c, 12);
      auto h = tools::HmacMD5(key, c);
      c.insert(c.end(), h.begin(), h.begin() + 2);
      c.push_back(0xFF);
      bytes::AppendLE16(c, 0x4000);
      c.push_back(0);
      auto sum = tools::HmacMD5(key, c);
      c.insert(c.end(), sum.begin(), sum.begin() + 4);
      tools::Buffer src, dst;
      src.Write(c);
      auto s = inst->protocol().Decode(dst, src);
      EXPECT_FALSE(s);
      EXPECT_EQ(dst.Len(), 0u);
      // Datagrams shorter than the checksum.
      Bytes three = {1, 2, 3};
      auto pc = (*p)->PacketConn(nullptr);
      (void)pc;
      auto d = inst->protocol().DecodePacket(three);
      EXPECT_FALSE(d);
      if (!d) { EXPECT_EQ(d.error().Text(), "auth_aes128 decode data wrong length"); }
    }
    // auth_chain: datagrams of 8 bytes, and ones whose filler is longer than they are.
    {
      Base base{Key16(), 0, "", clock::System()};
      auto p = PickProtocol("auth_chain_a", base);
      auto inst = std::dynamic_pointer_cast<Conn>((*p)->StreamConn(a, {}));
      Bytes eight(8, 0);
      auto d = inst->protocol().DecodePacket(eight);
      EXPECT_FALSE(d);
      if (!d) { EXPECT_EQ(d.error().Text(), "auth_chain decode data wrong length"); }
      // Nine bytes with a valid checksum: the filler drawn from their trailer exceeds them
      // unless it happens to be 0 or 1; search a trailer that makes it so.
      for (int i = 0; i < 256; ++i) {
        Bytes nine(9, uint8_t(i));
        auto dd = tools::HmacMD5(base.key, std::span<const uint8_t>(nine).subspan(1, 7));
        tools::XorShift128Plus g;
        g.InitFromBin(dd);
        if (g.Next() % 127 <= 1) continue;
        nine[8] = tools::HmacMD5(base.key, std::span<const uint8_t>(nine).first(8))[0];
        auto r = inst->protocol().DecodePacket(nine);
        EXPECT_FALSE(r);
        if (!r) { EXPECT_EQ(r.error().Text(), "auth_chain decode data wrong length"); }
        break;
      }
      // A chunk from the server before the first write has nothing to be checked against.
      tools::Buffer src, dst;
      src.Write(Bytes(40, 1));
      EXPECT_FALSE(inst->protocol().Decode(dst, src));
    }
  });
}

}  // namespace
}  // namespace orvane::transport::ssr::protocol
