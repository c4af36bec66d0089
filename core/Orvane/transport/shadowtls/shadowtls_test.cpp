#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "component/tls/client/hello.h"
#include "transport/shadowtls/client.h"
#include "transport/shadowtls/server.h"

namespace orvane::transport::shadowtls {
namespace {

namespace asio = boost::asio;
using net::nettest::AsBytes;
using net::nettest::Pattern;
using net::nettest::RecordingConn;
using net::nettest::RunCo;

std::array<uint8_t, 32> Random(uint8_t seed) {
  std::array<uint8_t, 32> r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(seed + i);
  return r;
}

// A version 3 data connection pair over an in-memory pipe, as client and server make it.
struct V3Pair {
  std::shared_ptr<RecordingConn> wire;  // what the client side writes
  std::shared_ptr<VerifiedConn> client, server;
  net::ConnPtr server_raw;
};
V3Pair MakeV3Pair(const net::Executor& ex, const std::string& pw) {
  auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
  auto r = Random(1);
  Hmac c2s(pw), s2c(pw);
  HmacReset(c2s, r, 0x43);
  HmacReset(s2c, r, 0x53);
  V3Pair p;
  p.wire = std::make_shared<RecordingConn>(a);
  p.client = std::make_shared<VerifiedConn>(p.wire, c2s, s2c, std::nullopt);
  p.server = std::make_shared<VerifiedConn>(b, s2c, c2s, std::nullopt);
  p.server_raw = b;
  return p;
}

TEST(ShadowTLSRecords, V3ChunksFollowOneChainAndTamperingIsRefused) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = MakeV3Pair(ex, "pw");
    auto data = Pattern(70000);
    auto w = co_await p.client->Write(data);
    CO_ASSERT(w && *w == data.size());
    std::vector<size_t> sizes;
    for (auto n : p.wire->writes) sizes.push_back(n - 9);
    EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 16384, 16384, 4464}));
    // Read with a buffer smaller than a record: payloads come out whole, in order.
    auto got = co_await net::nettest::ReadFull(*p.server, data.size(), 1000);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, data);
    // An empty write sends nothing.
    auto e = co_await p.client->Write({});
    CO_ASSERT(e && *e == 0);
    EXPECT_EQ(p.wire->writes.size(), 5u);

    // A record whose payload changed on the way: refused, with a fake alert back.
    auto again = MakeV3Pair(ex, "pw");
    Hmac c2s("pw");
    HmacReset(c2s, Random(1), 0x43);
    c2s.Write(AsBytes("hello"));
    auto sum = c2s.Sum();
    std::vector<uint8_t> record = {23, 3, 3, 0, 9, sum[0], sum[1], sum[2], sum[3],
                                   'h', 'e', 'l', 'l', 'o'};
    record.back() ^= 1;
    (void)co_await again.wire->Write(record);
    std::array<uint8_t, 16> buf{};
    auto r = co_await again.server->Read(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "shadow-tls: application data verification failed");
    std::array<uint8_t, 31> alert{};
    auto got_alert = co_await ReadFull(*again.wire, alert);
    CO_ASSERT(got_alert.has_value());
    EXPECT_EQ(std::vector<uint8_t>(alert.begin(), alert.begin() + 5),
              (std::vector<uint8_t>{21, 3, 3, 0, 26}));
  });
}

TEST(ShadowTLSRecords, V3RefusesShortOrMisversionedRecords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  };
  const std::vector<Case> cases = {
      {"5 bytes", {23, 3, 3, 0, 0}},
      {"8 bytes", {23, 3, 3, 0, 3, 1, 2, 3}},
      {"version 03 01", {23, 3, 1, 0, 4, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Hmac h("pw");
    EXPECT_FALSE(VerifyApplicationData(c.record, h, true)) << c.name;
  }
  // An empty payload verifies, reads as 0 bytes and feeds the chain.
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = MakeV3Pair(ex, "pw");
    Hmac c2s("pw");
    HmacReset(c2s, Random(1), 0x43);
    auto s = c2s.Sum();
    std::vector<uint8_t> rec = {23, 3, 3, 0, 4, s[0], s[1], s[2], s[3]};
    (void)co_await p.wire->Write(rec);
    std::array<uint8_t, 8> buf{};
    auto r = co_await p.server->Read(buf);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(*r, 0u);
    // The chain moved on: the client's next record (from a chain that skipped the empty one)
    // no longer verifies.
    auto w = co_await p.client->Write(AsBytes("x"));
    CO_ASSERT(w.has_value());
    auto r2 = co_await p.server->Read(buf);
    EXPECT_FALSE(r2.has_value());
  });
}

TEST(ShadowTLSRecords, V2HeaderSplitAndLargePayload) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
    auto reader = std::make_shared<ShadowConn>(b);
    auto payload = Pattern(20000);
    std::vector<uint8_t> wire = {23, 3, 3, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    wire.insert(wire.end(), payload.begin(), payload.end());
    // The header arrives in two pieces.
    (void)co_await a->Write(std::span<const uint8_t>(wire).first(2));
    std::array<uint8_t, 4096> buf{};
    auto reading = asio::co_spawn(ex, reader->Read(buf), asio::use_awaitable);
    co_await net::nettest::Settle();
    (void)co_await a->Write(std::span<const uint8_t>(wire).subspan(2));
    auto first = co_await std::move(reading);
    CO_ASSERT(first.has_value());
    std::vector<uint8_t> got(buf.begin(), buf.begin() + *first);
    while (got.size() < payload.size()) {
      auto n = co_await reader->Read(buf);
      CO_ASSERT(n.has_value());
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, payload);
    // A record of another type is refused by its number.
    std::vector<uint8_t> hs = {22, 3, 3, 0, 1, 0};
    (void)co_await a->Write(hs);
    auto bad = co_await reader->Read(buf);
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().Text(), "shadow-tls: unexpected TLS record type: 22");
  });
}

TEST(ShadowTLSRecords, V2ClientTagGoesOutOnceEvenForAnEmptyWrite) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, clock::System(), 1 << 16);
    auto rec = std::make_shared<RecordingConn>(a);
    auto hash = std::make_shared<HashReadConn>(b, "pw");
    auto c = std::make_shared<ClientConn>(rec, hash);
    auto tag = hash->Sum();
    auto w = co_await c->Write({});
    CO_ASSERT(w && *w == 0);
    auto w2 = co_await c->Write(AsBytes("ab"));
    CO_ASSERT(w2 && *w2 == 2);
    CO_ASSERT_EQ(rec->written.size(), 2u);
    std::vector<uint8_t> want = {23, 3, 3, 0, 8};
    want.insert(want.end(), tag.begin(), tag.end());
    EXPECT_EQ(rec->written[0], want);
    EXPECT_EQ(rec->written[1], (std::vector<uint8_t>{23, 3, 3, 0, 2, 'a', 'b'}));
  });
}

TEST(ShadowTLSRecords, ServerHelloInspection) {
  // A ServerHello record: random 11..42, session id of 32, suite, compression, extensions.
  auto hello = [](std::vector<uint8_t> ext) {
    std::vector<uint8_t> r = {22, 3, 3, 0, 0, 2, 0, 0, 0, 3, 3};
    for (int i = 0; i < 32; ++i) r.push_back(uint8_t(i));
    r.push_back(32);
    for (int i = 0; i < 32; ++i) r.push_back(0xee);
    r.insert(r.end(), {0x13, 0x01, 0});
    r.push_back(uint8_t(ext.size() >> 8));
    r.push_back(uint8_t(ext.size()));
    r.insert(r.end(), ext.begin(), ext.end());
    return r;
  };
  EXPECT_TRUE(IsServerHelloSupportTLS13(hello({0, 43, 0, 2, 3, 4})));
  EXPECT_TRUE(IsServerHelloSupportTLS13(hello({0, 51, 0, 0, 0, 43, 0, 2, 3, 4})));
  EXPECT_FALSE(IsServerHelloSupportTLS13(hello({0, 43, 0, 2, 3, 3})));
  EXPECT_FALSE(IsServerHelloSupportTLS13(hello({})));
  EXPECT_FALSE(IsServerHelloSupportTLS13(hello({0, 43, 0, 9, 3, 4})));  // runs past the end
  auto r = ExtractServerRandom(hello({}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0], 0);
  EXPECT_EQ((*r)[31], 31);
  auto h = hello({});
  h[5] = 1;
  EXPECT_FALSE(ExtractServerRandom(h).has_value());
}

// A ClientHello record from the engine's own hello, tagged for pw when pw is not empty.
std::vector<uint8_t> HelloRecord(const std::string& sni, const std::string& pw,
                                 bool empty_session = false) {
  component::tls::client::HelloParams p;
  p.server_name = sni;
  auto hs = component::tls::client::OwnShape()->Prepare(p);
  EXPECT_TRUE(hs.has_value());
  if (empty_session) {
    hs->hello.session_id.clear();
    EXPECT_TRUE(hs->Build().has_value());
  } else if (!pw.empty()) {
    std::array<uint8_t, 32> sid{};
    EXPECT_TRUE(GenerateSessionID(pw)(hs->raw, sid).has_value());
    std::copy(sid.begin(), sid.end(), hs->raw.begin() + 39);
  }
  std::vector<uint8_t> rec = {22, 3, 1, uint8_t(hs->raw.size() >> 8), uint8_t(hs->raw.size())};
  rec.insert(rec.end(), hs->raw.begin(), hs->raw.end());
  return rec;
}

TEST(ShadowTLSServer, HelloNameAndTag) {
  auto rec = HelloRecord("cdn.example", "second");
  auto name = ExtractServerName(rec);
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_EQ(*name, "cdn.example");
  // Two users share the password: the first listed wins.
  std::vector<User> users = {{"first", "other"}, {"bob", "second"}, {"carol", "second"}};
  auto u = VerifyClientHello(rec, users);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)->name, "bob");
  auto wrong = VerifyClientHello(rec, {{"x", "nope"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "shadow-tls: ClientHello HMAC mismatch");
  auto empty = VerifyClientHello(HelloRecord("cdn.example", "", true), users);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "shadow-tls: unexpected session ID length");
  auto none = ExtractServerName(HelloRecord("", "second"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "shadow-tls: ClientHello has no SNI");
  auto cut = rec;
  cut.resize(60);
  EXPECT_EQ(ExtractServerName(cut).error().Text(), "unexpected EOF");
}

DialFunc NoDial() {
  return [](const context::Context&, const std::string&,
            const std::string&) -> Task<Result<net::ConnPtr>> {
    co_return Fail(Error::New("not dialled in this test"));
  };
}

TEST(ShadowTLSServer, ConfigChecks) {
  HandshakeConfig good{"site.example:443", NoDial()};
  HandshakeConfig empty{"", NoDial()};
  using Map = std::optional<std::map<std::string, HandshakeConfig>>;
  struct Case {
    const char* name;
    int64_t version;
    std::vector<User> users;
    HandshakeConfig def;
    Map per_name;
    int wildcard;
    std::string want;  // empty: built
  };
  const std::vector<Case> cases = {
      {"version 0", 0, {}, good, {}, 0, "shadow-tls: unknown protocol version: 0"},
      {"v3 without users", 3, {}, empty, {}, 2, "shadow-tls: at least one user is required"},
      {"bad wildcard", 3, {{"a", "b"}}, good, {}, 3, "shadow-tls: invalid wildcard SNI mode"},
      {"v2 no default", 2, {}, empty, {}, 0, "shadow-tls: missing default handshake information"},
      {"v3 no default, wildcard off", 3, {{"a", "b"}}, empty, {}, 0,
       "shadow-tls: missing default handshake information"},
      {"v3 no default, wildcard all", 3, {{"a", "b"}}, empty, {}, 2, ""},
      {"v3 no default, wildcard authed", 3, {{"a", "b"}}, empty, {}, 1, ""},
      {"empty name", 2, {}, good, Map{{{"", good}}}, 0,
       "shadow-tls: invalid handshake for server name \"\""},
      {"empty dest", 2, {}, good, Map{{{"x.example", empty}}}, 0,
       "shadow-tls: invalid handshake for server name \"x.example\""},
  };
  for (const auto& c : cases) {
    auto r = NewServerConfig(c.version, "pw", c.users, c.def, c.per_name, false, c.wildcard,
                             clock::System());
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
  EXPECT_EQ(NewConfig("p", 0)->version, 2);
  EXPECT_EQ(NewConfig("p", 4).error().Text(), "shadow-tls: unknown protocol version: 4");
  EXPECT_EQ(NewClientFromOption(nullptr, {}).error().Text(), "shadow-tls: nil client option");
}

// A client version outside 1-3 is built (the profile that holds it loads) and refused on every
// dial, before anything goes out on the connection.
TEST(ShadowTLSClient, UnknownVersionFailsOnlyTheDial) {
  for (int64_t version : {0, 4, 5, -1}) {
    ShadowTLSOption opt;
    opt.host = "localhost";
    opt.version = version;
    opt.alpn = {"h2", "http/1.1"};
    auto client = NewClientFromOption(
        &opt, ClientDeps{.trust = std::make_shared<component::ca::TrustStore>(),
                         .clock = clock::System(),
                         .fingerprints = std::make_shared<component::tls::client::Fingerprints>(
                             [] { return uint64_t{1}; })});
    ASSERT_TRUE(client.has_value()) << version << ": " << client.error().Text();
    RunCo([&]() -> net::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 16);
      auto rec = std::make_shared<RecordingConn>(a);
      for (int dial = 0; dial < 2; ++dial) {
        auto d = co_await client->DialContextConn(context::Background(), rec);
        CO_ASSERT(!d.has_value());
        EXPECT_EQ(d.error().Text(), "shadow-tls: unknown protocol version: " +
                                        std::to_string(version));
      }
      EXPECT_TRUE(rec->written.empty());
    });
  }
}

// The client's own server name as handshake server is taken only for public names, pinned to the
// address that was checked; address literals and names leading into local networks fall back to
// the default server (or fail without one).
TEST(ShadowTLSServer, WildcardNamesMustLeadToPublicAddresses) {
  std::map<std::string, std::vector<std::string>> dns = {
      {"public.example", {"93.184.216.34"}},
      {"loop.example", {"127.0.0.2"}},
      {"private.example", {"93.184.216.34", "10.1.2.3"}},
      {"link.example", {"169.254.169.254"}},
      {"v6local.example", {"fe80::1"}},
      {"mapped.example", {"::ffff:192.168.1.1"}},
  };
  ResolveFunc resolve = [dns](const context::Context&,
                              const std::string& host) -> Task<Result<std::vector<netip::Addr>>> {
    auto it = dns.find(host);
    if (it == dns.end()) co_return Fail(Error::New("no such host"));
    std::vector<netip::Addr> out;
    for (const auto& a : it->second) out.push_back(netip::MustParseAddr(a));
    co_return out;
  };
  struct Case {
    std::string sni;
    bool authed;
    int mode;
    bool with_default;
    std::string want;  // the chosen server, or the error
  };
  const std::vector<Case> cases = {
      {"public.example", false, 2, true, "93.184.216.34:443"},
      {"public.example", false, 1, true, "default.example:443"},
      {"public.example", true, 1, true, "93.184.216.34:443"},
      {"127.0.0.1", false, 2, true, "default.example:443"},
      {"::1", true, 1, true, "default.example:443"},
      {"loop.example", false, 2, true, "default.example:443"},
      {"private.example", false, 2, true, "default.example:443"},
      {"link.example", false, 2, true, "default.example:443"},
      {"v6local.example", false, 2, true, "default.example:443"},
      {"mapped.example", false, 2, true, "default.example:443"},
      {"unknown.example", false, 2, true, "default.example:443"},
      {"per.example", false, 2, true, "per-name.example:8443"},
      {"10.0.0.1", true, 2, false,
       "shadow-tls: refused server name \"10.0.0.1\": an address literal"},
      {"loop.example", true, 2, false,
       "shadow-tls: refused server name \"loop.example\": it resolves to 127.0.0.2"},
  };
  RunCo([&]() -> net::Task<void> {
    for (const auto& c : cases) {
      HandshakeConfig def{c.with_default ? "default.example:443" : "", NoDial()};
      std::map<std::string, HandshakeConfig> per = {
          {"per.example", {"per-name.example:8443", NoDial()}}};
      auto cfg = NewServerConfig(3, "", {{"u", "p"}}, def, per, false, c.mode, clock::System(),
                                 resolve);
      CO_ASSERT(cfg.has_value());
      auto h = co_await SelectV3Handshake(context::Background(), **cfg, c.sni, c.authed);
      EXPECT_EQ(h ? h->server : h.error().Text(), c.want) << c.sni << " mode " << c.mode;
    }
  });
}

}  // namespace
}  // namespace orvane::transport::shadowtls
