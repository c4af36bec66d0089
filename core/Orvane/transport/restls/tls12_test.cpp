// The TLS 1.2 form: the session id's per-curve slots, where the server's mark sits in the site's
// Finished, records with explicit nonces, and our client and server in front of a site that
// speaks TLS 1.2 only (the engine's OpenSSL-driven server, held to TLS 1.2).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/tls/client/client.h"
#include "component/tls/client/crypto.h"
#include "component/tls/tls.h"
#include "transport/restls/client.h"
#include "transport/restls/restls_testing.h"
#include "transport/restls/server.h"

namespace orvane::transport::restls {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using net::nettest::Pattern;
using net::nettest::RunCo;
using restlstest::Issue;

// ---- session id slots ----

struct SlotCase {
  uint16_t group;
  bool ticket;
  std::optional<Slot> want;
};

TEST(RestlsTls12, EachCurveHasItsSlotAndOnlyItsOwnPointPasses) {
  const SlotCase cases[] = {
      {kGroupX25519, false, Slot{0, 11}}, {kGroupP256, false, Slot{11, 11}}, {kGroupP384, false, Slot{22, 10}},
      {kGroupX25519, true, Slot{0, 8}},   {kGroupP256, true, Slot{8, 8}},    {kGroupP384, true, Slot{16, 8}},
      {0x001e, false, std::nullopt},      {0x0019, true, std::nullopt},      {0x11ec, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.group << (c.ticket ? " with a ticket" : ""));
    auto got = Tls12Slot(c.group, c.ticket);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->offset, c.want->offset);
      EXPECT_EQ(got->len, c.want->len);
    }
  }

  // Real points of the three curves, as the client commits to them.
  const Secret secret = DeriveSecret("pw");
  std::vector<Tls12Point> points;
  for (uint16_t g : {kGroupX25519, kGroupP256, kGroupP384}) {
    auto k = tc::GenerateKeyShare(g);
    ASSERT_TRUE(k.has_value());
    points.push_back({g, k->public_share});
  }
  for (const Bytes& ticket : {Bytes{}, Pattern(200, 3)}) {
    SCOPED_TRACE(ticket.size());
    const bool with = !ticket.empty();
    auto id = Tls12SessionId(secret, points, ticket);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    ASSERT_EQ(id->size(), 32u);
    for (const auto& p : points) {
      EXPECT_TRUE(Tls12CheckPoint(secret, *id, p.group, p.point, with));
      // Another password, the other layout, another curve's slot, a changed point: refused.
      EXPECT_FALSE(Tls12CheckPoint(DeriveSecret("pw2"), *id, p.group, p.point, with));
      // (X25519's narrow slot is the start of its wide one.)
      if (p.group != kGroupX25519) {
        EXPECT_FALSE(Tls12CheckPoint(secret, *id, p.group, p.point, !with));
      }
      for (const auto& q : points) {
        if (q.group != p.group) {
          EXPECT_FALSE(Tls12CheckPoint(secret, *id, q.group, p.point, with));
        }
      }
      Bytes bent = p.point;
      bent.back() ^= 1;
      EXPECT_FALSE(Tls12CheckPoint(secret, *id, p.group, bent, with));
      EXPECT_FALSE(Tls12CheckPoint(secret, std::span<const uint8_t>(*id).first(31), p.group, p.point, with));
    }
    if (with) {
      const auto mac = Mac(secret, {ticket});
      EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 8, id->begin() + 24));
    }
  }
  // Each curve of the three must be committed to; a curve without a slot cannot be.
  auto missing = Tls12SessionId(secret, {points[0], points[2]}, {});
  EXPECT_FALSE(missing.has_value());
  auto extra = Tls12SessionId(secret, {points[0], points[1], points[2], {0x001e, Pattern(56, 1)}}, {});
  EXPECT_FALSE(extra.has_value());
}

// ---- the mark in the site's Finished ----

struct MarkCase {
  uint16_t suite;
  Bytes payload_start;
  size_t want;
};

TEST(RestlsTls12, TheMarkFollowsAnExplicitNonceOfZerosOnlyOnAesGcm) {
  const Bytes zeros(8, 0), counted = {0, 0, 0, 0, 0, 0, 0, 1}, random = Pattern(8, 7);
  const MarkCase cases[] = {
      {0xc02f, zeros, 8},    {0xc02b, zeros, 8},    {0xc030, zeros, 8},   {0xc02c, zeros, 8},
      {0xc02f, counted, 0},  {0xc02b, random, 0},   {0xcca8, zeros, 0},   {0xcca9, zeros, 0},
      {0xc02f, Bytes(7, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.suite << " " << c.payload_start.size());
    Bytes payload = c.payload_start;
    if (payload.size() == 8) payload.resize(40, 0x55);
    EXPECT_EQ(Tls12MarkOffset(c.suite, payload), c.want);
  }
  for (uint16_t s : {0xc02f, 0xc02b, 0xc030, 0xc02c, 0xcca8, 0xcca9}) EXPECT_TRUE(Tls12Suite(s)) << s;
  // RSA key exchange, CBC and TLS 1.3 suites are not this form's.
  for (uint16_t s : {0x009c, 0xc013, 0xc009, 0x1301, 0x1303}) EXPECT_FALSE(Tls12Suite(s)) << s;
}

// ---- records with explicit nonces ----

TEST(RestlsTls12, ExplicitNonceRecordsCarryTheNonceOutsideTheMac) {
  RecordKeys k{DeriveSecret("pw"), {}};
  for (size_t i = 0; i < 32; ++i) k.server_random[i] = uint8_t(i * 5 + 3);
  const Bytes data = Pattern(500, 3), pad = Pattern(20, 1);
  const Bytes plain = SealRecord(k, Direction::kClientToServer, 6, {}, CommandResponse(1), data, pad);
  const Bytes rec = SealRecord(k, Direction::kClientToServer, 6, {}, CommandResponse(1), data, pad, 7);
  ASSERT_EQ(rec.size(), plain.size() + kExplicitNonceLen);
  EXPECT_EQ(size_t(rec[3]) << 8 | rec[4], plain.size() - kHeaderLen + kExplicitNonceLen);
  EXPECT_EQ(Bytes(rec.begin() + 5, rec.begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  // The rest is the record without a nonce: the nonce is not covered.
  EXPECT_TRUE(std::equal(rec.begin() + 13, rec.end(), plain.begin() + 5, plain.end()));
  auto opened = OpenRecord(k, Direction::kClientToServer, 6, {},
                           std::span<const uint8_t>(rec).subspan(kHeaderLen + kExplicitNonceLen));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->command, CommandResponse(1));
  EXPECT_TRUE(std::equal(opened->data.begin(), opened->data.end(), data.begin(), data.end()));
  // Read as a record without a nonce it does not open.
  EXPECT_FALSE(OpenRecord(k, Direction::kClientToServer, 6, {}, std::span<const uint8_t>(rec).subspan(kHeaderLen)));
}

// ---- through a TLS 1.2 site ----


// The real site: an OpenSSL-driven TLS server for "site.test" held to TLS 1.2 (or 1.3), dialled
// through a pipe; once its handshake is done it echoes. It notes its handshakes, the suite they
// chose and what it echoed.
struct Site {
  std::shared_ptr<component::tls::ServerConfig> tls = std::make_shared<component::tls::ServerConfig>();
  ca::CertPoolPtr roots = std::make_shared<ca::CertPool>();
  int dials = 0;
  int handshakes = 0;
  uint16_t suite = 0;
  size_t echoed = 0;
  explicit Site(bool rsa = false, int version = TLS1_2_VERSION) {
    auto kp = std::make_shared<ca::KeyPair>(Issue("site.test", rsa));
    tls->certificate = [kp]() -> Result<ca::KeyPair> { return *kp; };
    tls->clock = clock::System();
    tls->min_version = version;
    tls->max_version = version;
    roots->Add(kp->chain[0]);
  }
  DialFunc Dial(const net::Executor& ex) {
    return [this, ex](const context::Context&, const std::string&, const std::string& address)
               -> Task<Result<net::ConnPtr>> {
      EXPECT_EQ(address, "site.test:443");
      ++dials;
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
      runtime::Spawn(ex, Serve(b), "test site");
      co_return a;
    };
  }
  Task<void> Serve(net::ConnPtr c) {
    auto t = component::tls::Conn::Server(c, tls);
    if (!co_await t->Handshake()) {
      (void)c->Close();
      co_return;
    }
    ++handshakes;
    suite = t->State().cipher_suite;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = co_await t->Read(buf);
      if (!r || *r == 0) break;
      if (!co_await t->Write(std::span<const uint8_t>(buf).first(*r))) break;
      echoed += *r;
    }
    (void)t->Close();
  }
};

ClientConfig Client(const std::string& password, const ca::CertPoolPtr& roots, const std::string& hint,
                    bool force_tls12 = false) {
  auto c = NewRestlsConfig("site.test", password, hint, "", "", nullptr, roots, clock::System());
  EXPECT_TRUE(c.has_value());
  c->force_tls12 = force_tls12;
  return *c;
}

struct PassCase {
  const char* name;
  bool rsa;
  const char* hint;
  bool force;
  const char* script;
};

// The whole way: the site completes its TLS 1.2 handshake with the client (it had the client's
// Finished), yet never sees a byte of the stream, which goes both ways, in shaped records and
// then full ones.
TEST(RestlsTls12Handshake, OurClientPassesOurServerInFrontOfATls12Site) {
  const PassCase cases[] = {
      {"ecdsa", false, "tls12", false, ""},
      {"rsa", true, "TLS12", false, "100<2,5~3<1,0"},
      {"forced", false, "tls13", true, "300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.rsa);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto cfg = NewServerConfig("site.test:443", "pw", c.script, 64, 0, site.Dial(ex), clock::System());
      CO_ASSERT(cfg.has_value());
      auto pair = co_await net::nettest::LoopbackTcpPair();
      const auto up = Pattern(300000, 3), down = Pattern(200000, 11);
      auto server = [&]() -> Task<void> {
        auto s = co_await Server(context::Background(), pair.server, cfg->get());
        if (!s) {
          ADD_FAILURE() << s.error().Text();
          co_return;
        }
        auto got = co_await net::nettest::ReadFull(**s, up.size());
        CO_ASSERT(got.has_value());
        EXPECT_TRUE(*got == up);
        CO_ASSERT((co_await (*s)->Write(down)).has_value());
      };
      auto client = [&]() -> Task<void> {
        auto cc = Client("pw", site.roots, c.hint, c.force);
        cc.script = *ParseScript(c.script, nullptr);
        auto conn = co_await NewRestls(context::Background(), pair.client, cc);
        if (!conn) {
          ADD_FAILURE() << conn.error().Text();
          co_return;
        }
        CO_ASSERT((co_await (*conn)->Write(up)).has_value());
        auto back = co_await net::nettest::ReadFull(**conn, down.size());
        CO_ASSERT(back.has_value());
        EXPECT_TRUE(*back == down);
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
    });
    EXPECT_EQ(site.dials, 1);
    EXPECT_EQ(site.handshakes, 1);
    EXPECT_TRUE(Tls12Suite(site.suite)) << site.suite;
    EXPECT_EQ(site.echoed, 0u);
  }
}

enum class Peer { kWrongPassword, kPlainTls12, kHintTls13 };

// A client without the password stays with the TLS 1.2 site: a restls client with another
// password finishes its handshake with the site and refuses it (the Finished bears no mark); a
// plain TLS 1.2 client gets the site's echo, also when it waits past the time the server was given
// for the handshake; a restls client whose hint says TLS 1.3 is told the site answered in TLS 1.2.
TEST(RestlsTls12Handshake, ClientsWithoutThePasswordOrTheHintStayWithTheSite) {
  for (Peer peer : {Peer::kWrongPassword, Peer::kPlainTls12, Peer::kHintTls13}) {
    SCOPED_TRACE(int(peer));
    Site site;
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto cfg = NewServerConfig("site.test:443", "pw", "", 0, 0, site.Dial(ex), clock::System());
      CO_ASSERT(cfg.has_value());
      auto pair = co_await net::nettest::LoopbackTcpPair();
      // The handshake's time, as the listener gives it.
      (void)pair.server->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(300));
      auto server = [&]() -> Task<void> {
        auto s = co_await Server(context::Background(), pair.server, cfg->get());
        EXPECT_FALSE(s.has_value());
        if (!s) {
          EXPECT_TRUE(Is(s.error(), ErrRelayed())) << s.error().Text();
        }
        (void)pair.server->Close();
      };
      auto client = [&]() -> Task<void> {
        if (peer == Peer::kPlainTls12) {
          auto tls = std::make_shared<ca::ClientConfig>();
          tls->server_name = "site.test";
          tls->roots = site.roots;
          tls->clock = clock::System();
          auto cc = std::make_shared<tc::Config>();
          cc->tls = tls;
          cc->shape = tc::ShapeOf(DefaultHello());
          auto t = tc::Conn::New(pair.client, cc);
          CO_ASSERT((co_await t->Handshake()).has_value());
          co_await net::nettest::Sleep(std::chrono::milliseconds(600));
          const auto msg = Pattern(5000, 2);
          CO_ASSERT((co_await t->Write(msg)).has_value());
          auto back = co_await net::nettest::ReadFull(*t, msg.size());
          CO_ASSERT(back.has_value());
          EXPECT_TRUE(*back == msg);
        } else {
          const bool wrong = peer == Peer::kWrongPassword;
          auto options = Client(wrong ? "other" : "pw", site.roots, wrong ? "tls12" : "tls13");
          auto c = co_await NewRestls(context::Background(), pair.client, options);
          EXPECT_FALSE(c.has_value());
          if (!c && peer == Peer::kWrongPassword) {
            EXPECT_TRUE(Is(c.error(), ErrServerAuthFailed())) << c.error().Text();
          }
          if (!c && peer == Peer::kHintTls13) {
            EXPECT_EQ(c.error().Text(), "restls: the site answered in TLS 1.2, not in TLS 1.3 as the version hint says");
          }
        }
        (void)pair.client->Close();
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
    });
    EXPECT_EQ(site.dials, 1);
    EXPECT_EQ(site.handshakes, 1);
    EXPECT_EQ(site.echoed, peer == Peer::kPlainTls12 ? 5000u : 0u);
  }
}

// The hint tls12 before a site that answers in TLS 1.3: the hello carried no TLS 1.3 proof, and
// the client says why it stops.
TEST(RestlsTls12Handshake, AHintOfTls12BeforeATls13SiteIsRefused) {
  Site site(false, TLS1_3_VERSION);
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = NewServerConfig("site.test:443", "pw", "", 0, 0, site.Dial(ex), clock::System());
    CO_ASSERT(cfg.has_value());
    auto pair = co_await net::nettest::LoopbackTcpPair();
    auto server = [&]() -> Task<void> {
      auto s = co_await Server(context::Background(), pair.server, cfg->get());
      EXPECT_FALSE(s.has_value());
      (void)pair.server->Close();
    };
    auto client = [&]() -> Task<void> {
      auto c = co_await NewRestls(context::Background(), pair.client, Client("pw", site.roots, "tls12"));
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_EQ(c.error().Text(), "restls: the site answered in TLS 1.3, not in TLS 1.2 as the version hint says");
      }
      (void)pair.client->Close();
    };
    auto s = server();
    auto cl = client();
    auto both = std::move(s) && std::move(cl);
    co_await std::move(both);
  });
  EXPECT_EQ(site.echoed, 0u);
}

}  // namespace
}  // namespace orvane::transport::restls
