#include <gtest/gtest.h>

#include <set>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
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

// ---- script ----

struct ScriptCase {
  const char* text;
  Script want;  // empty: an error
};

TEST(RestlsScript, ParsesLinesAndRefusesMalformedOnes) {
  // The "chosen once" draw takes the random value modulo spread + 1: 7 % 101 = 7, 7 % 6 = 1.
  const ScriptCase cases[] = {
      {"", {{257, 0, 1}, {350, 100, 1}, {600, 100, 0}, {300, 200, 0}, {300, 100, 0}}},
      {"100", {{100, 0, 0}}},
      {" 100~20 , 5?5<3,0", {{100, 20, 0}, {6, 0, 3}, {0, 0, 0}}},
      {"16372<255", {{16372, 0, 255}}},
      {"16370~2", {{16370, 2, 0}}},
      {"abc", {}},
      {"100,", {}},
      {"1~", {}},
      {"~5", {}},
      {"10<256", {}},
      {"10<", {}},
      {"16373", {}},
      {"16370~3", {}},
      {"-1", {}},
      {"5?x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseScript(c.text, [] { return uint64_t{7}; });
    if (c.want.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().Text().find("restls: invalid script line"), std::string::npos);
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      EXPECT_EQ(*s, c.want);
    }
  }
}

TEST(RestlsScript, PerConnectionLinesAreDrawnForEachConnectionInTheirRange) {
  auto s = ParseScript("100~10<2,40", [] { return uint64_t{0}; });
  ASSERT_TRUE(s.has_value());
  uint64_t next = 0;
  std::set<uint32_t> seen;
  for (int i = 0; i < 50; ++i) {
    auto sh = DrawShaping(*s, [&] { return next++; });
    ASSERT_EQ(sh.lengths.size(), 2u);
    EXPECT_GE(sh.lengths[0], 100u);
    EXPECT_LE(sh.lengths[0], 110u);
    EXPECT_EQ(sh.lengths[1], 40u);
    EXPECT_EQ(sh.responses, (std::vector<uint8_t>{2, 0}));
    seen.insert(sh.lengths[0]);
  }
  EXPECT_EQ(seen.size(), 11u);
}

// ---- records ----

RecordKeys Keys() {
  RecordKeys k{DeriveSecret("pw"), {}};
  for (size_t i = 0; i < 32; ++i) k.server_random[i] = uint8_t(i * 7 + 1);
  return k;
}

// A sealed record opens only at its own position, direction, prefix and keys, and any changed
// byte of it is refused; the data length and the command come back unmasked.
TEST(RestlsRecords, SealedRecordsOpenOnlyWhereAndAsTheyWereMade) {
  const RecordKeys k = Keys();
  const Bytes prefix = Pattern(53, 9), data = Pattern(200, 3), pad = Pattern(40, 5);
  const Bytes rec = SealRecord(k, Direction::kClientToServer, 4, prefix, CommandResponse(2), data, pad);
  ASSERT_EQ(rec.size(), kHeaderLen + kAuthHeaderLen + data.size() + pad.size());
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 3), (Bytes{23, 3, 3}));
  EXPECT_EQ(size_t(rec[3]) << 8 | rec[4], kAuthHeaderLen + 240);
  const auto payload = std::span<const uint8_t>(rec).subspan(kHeaderLen);
  auto ok = OpenRecord(k, Direction::kClientToServer, 4, prefix, payload);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->command, 0x0102);
  EXPECT_TRUE(std::equal(ok->data.begin(), ok->data.end(), data.begin(), data.end()));

  RecordKeys other_random = k;
  other_random.server_random[31] ^= 1;
  const RecordKeys other_secret{DeriveSecret("pw2"), k.server_random};
  const Bytes other_prefix = Pattern(53, 10);
  EXPECT_FALSE(OpenRecord(k, Direction::kClientToServer, 5, prefix, payload));
  EXPECT_FALSE(OpenRecord(k, Direction::kServerToClient, 4, prefix, payload));
  EXPECT_FALSE(OpenRecord(k, Direction::kClientToServer, 4, other_prefix, payload));
  EXPECT_FALSE(OpenRecord(k, Direction::kClientToServer, 4, {}, payload));
  EXPECT_FALSE(OpenRecord(other_random, Direction::kClientToServer, 4, prefix, payload));
  EXPECT_FALSE(OpenRecord(other_secret, Direction::kClientToServer, 4, prefix, payload));
  for (size_t at = 0; at < payload.size(); at += 7) {
    Bytes bad(payload.begin(), payload.end());
    bad[at] ^= 0x20;
    EXPECT_FALSE(OpenRecord(k, Direction::kClientToServer, 4, prefix, bad)) << "byte " << at;
  }
  for (size_t n : {0, 1, 11}) EXPECT_FALSE(OpenRecord(k, Direction::kClientToServer, 4, prefix, payload.first(n)));
}

// Bodies from empty to the limit round-trip, on both sides of the 32-byte window the mask is
// drawn over.
TEST(RestlsRecords, EmptyBodiesAndTheLongestBodyRoundTrip) {
  const RecordKeys k = Keys();
  for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, kMaxBody}) {
    const Bytes data = Pattern(n, 1);
    const Bytes rec = SealRecord(k, Direction::kServerToClient, 0, {}, kCommandNoop, data, {});
    auto ok = OpenRecord(k, Direction::kServerToClient, 0, {}, std::span<const uint8_t>(rec).subspan(kHeaderLen));
    ASSERT_TRUE(ok.has_value()) << n;
    EXPECT_EQ(ok->command, kCommandNoop);
    EXPECT_EQ(ok->data.size(), n);
  }
}

// ---- handshake ----


// The real site: our record-layer TLS 1.3 server for "site.test", dialled through a pipe; once its
// handshake is done it echoes. It notes whether a handshake completed and what it echoed.
struct Site {
  std::shared_ptr<tc::QuicServerConfig> tls = std::make_shared<tc::QuicServerConfig>();
  ca::CertPoolPtr roots = std::make_shared<ca::CertPool>();
  int dials = 0;
  int handshakes = 0;
  size_t echoed = 0;
  Site() {
    tls->certificate = Issue("site.test");
    tls->alpn = {"h2", "http/1.1"};
    tls->clock = clock::System();
    tls->stream = true;
    roots->Add(tls->certificate.chain[0]);
  }
  DialFunc Dial(const net::Executor& ex) {
    return [this, ex](const context::Context&, const std::string& network,
                      const std::string& address) -> Task<Result<net::ConnPtr>> {
      EXPECT_EQ(network, "tcp");
      EXPECT_EQ(address, "site.test:443");
      ++dials;
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
      runtime::Spawn(ex, Serve(b), "test site");
      co_return a;
    };
  }
  Task<void> Serve(net::ConnPtr c) {
    auto t = tc::ServerConn::New(c, tls);
    if (!co_await t->Handshake()) {
      (void)c->Close();
      co_return;
    }
    ++handshakes;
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

ClientConfig Client(const std::string& password, const ca::CertPoolPtr& roots, const std::string& script = "") {
  auto c = NewRestlsConfig("site.test", password, "TLS13", script, "", nullptr, roots, clock::System());
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(RestlsHandshake, OurClientPassesOurServerAndTheSiteNeverSeesTheStream) {
  const char* scripts[] = {"", "100<2,5~3<1,0", "20000"};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto sc = ParseScript(script, nullptr);
    if (!sc) {
      // Out of range: refused by both configurations.
      EXPECT_FALSE(NewRestlsConfig("site.test", "pw", "tls13", script, "", nullptr, std::make_shared<ca::CertPool>(), clock::System()));
      continue;
    }
    Site site;
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto cfg = NewServerConfig("site.test:443", "pw", script, 64, 0, site.Dial(ex), clock::System());
      CO_ASSERT(cfg.has_value());
      auto pair = co_await net::nettest::LoopbackTcpPair();
      const auto up = Pattern(300000, 3), down = Pattern(200000, 11);
      std::shared_ptr<DataConn> server_data;
      auto server = [&]() -> Task<void> {
        auto s = co_await Server(context::Background(), pair.server, cfg->get());
        if (!s) {
          ADD_FAILURE() << s.error().Text();
          co_return;
        }
        server_data = std::dynamic_pointer_cast<DataConn>(*s);
        auto got = co_await net::nettest::ReadFull(**s, up.size());
        CO_ASSERT(got.has_value());
        EXPECT_TRUE(*got == up);
        CO_ASSERT((co_await (*s)->Write(down)).has_value());
      };
      auto client = [&]() -> Task<void> {
        auto c = co_await NewRestls(context::Background(), pair.client, Client("pw", site.roots, script));
        if (!c) {
          ADD_FAILURE() << c.error().Text();
          co_return;
        }
        CO_ASSERT((co_await (*c)->Write(up)).has_value());
        auto back = co_await net::nettest::ReadFull(**c, down.size());
        CO_ASSERT(back.has_value());
        EXPECT_TRUE(*back == down);
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
      CO_ASSERT(server_data != nullptr);
      // The client's first record (sent as its handshake ended) and its data; the server's data.
      EXPECT_GE(server_data->ReadRecords(), 1 + up.size() / kMaxBody);
      EXPECT_GE(server_data->WrittenRecords(), down.size() / kMaxBody);
    });
    EXPECT_EQ(site.dials, 1);
    EXPECT_EQ(site.handshakes, 0);  // the client's Finished never reached it
    EXPECT_EQ(site.echoed, 0u);
  }
}

enum class Peer { kWrongPassword, kPlainTls, kNotTls };

// A client without the password is the site's: a restls client with another password completes
// a handshake with the site and refuses it; a plain TLS client gets the site's echo; bytes that
// are not TLS reach the site as they are.
TEST(RestlsHandshake, ClientsWithoutThePasswordStayWithTheSite) {
  for (Peer peer : {Peer::kWrongPassword, Peer::kPlainTls, Peer::kNotTls}) {
    SCOPED_TRACE(int(peer));
    Site site;
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto cfg = NewServerConfig("site.test:443", "pw", "", 0, 0, site.Dial(ex), clock::System());
      CO_ASSERT(cfg.has_value());
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto server = [&]() -> Task<void> {
        auto s = co_await Server(context::Background(), pair.server, cfg->get());
        EXPECT_FALSE(s.has_value());
        if (!s) {
          EXPECT_TRUE(Is(s.error(), ErrRelayed())) << s.error().Text();
        }
        (void)pair.server->Close();
      };
      auto client = [&]() -> Task<void> {
        if (peer == Peer::kWrongPassword) {
          auto c = co_await NewRestls(context::Background(), pair.client, Client("other", site.roots));
          EXPECT_FALSE(c.has_value());
          if (!c) {
            EXPECT_TRUE(Is(c.error(), ErrServerAuthFailed())) << c.error().Text();
          }
        } else if (peer == Peer::kPlainTls) {
          auto tls = std::make_shared<ca::ClientConfig>();
          tls->server_name = "site.test";
          tls->roots = site.roots;
          tls->clock = clock::System();
          auto cc = std::make_shared<tc::Config>();
          cc->tls = tls;
          auto t = tc::Conn::New(pair.client, cc);
          const auto msg = Pattern(5000, 2);
          CO_ASSERT((co_await t->Write(msg)).has_value());
          auto back = co_await net::nettest::ReadFull(*t, msg.size());
          CO_ASSERT(back.has_value());
          EXPECT_TRUE(*back == msg);
        } else {
          const std::string junk = "GET / HTTP/1.1\r\n\r\n";
          CO_ASSERT((co_await pair.client->Write(net::nettest::AsBytes(junk))).has_value());
        }
        (void)pair.client->Close();
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
    });
    EXPECT_EQ(site.dials, 1);
    EXPECT_EQ(site.handshakes, peer == Peer::kNotTls ? 0 : 1);
    EXPECT_EQ(site.echoed, peer == Peer::kPlainTls ? 5000u : 0u);
  }
}

// Straight to the site, with no restls server on the path: the site's records carry no mark.
TEST(RestlsHandshake, ASiteWithoutARestlsServerIsRefused) {
  Site site;
  RunCo([&]() -> Task<void> {
    auto pair = co_await net::nettest::LoopbackTcpPair();
    auto serve = site.Serve(pair.server);
    auto client = [&]() -> Task<void> {
      auto c = co_await NewRestls(context::Background(), pair.client, Client("pw", site.roots));
      EXPECT_FALSE(c.has_value());
      if (!c) {
            EXPECT_TRUE(Is(c.error(), ErrServerAuthFailed())) << c.error().Text();
          }
      (void)pair.client->Close();
    };
    auto cl = client();
    auto both = std::move(serve) && std::move(cl);
    co_await std::move(both);
  });
  EXPECT_EQ(site.handshakes, 1);
}

TEST(RestlsConfig, VersionHintsFingerprintsAndPins) {
  const auto roots = std::make_shared<ca::CertPool>();
  for (const char* hint : {"tls13", "TLS13", "Tls12"}) EXPECT_TRUE(NewRestlsConfig("s", "p", hint, "", "", nullptr, roots, clock::System()));
  for (const char* hint : {"", "tls1.3", "tls11"}) {
    auto c = NewRestlsConfig("s", "p", hint, "", "", nullptr, roots, clock::System());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "invalid version hint: should be either tls12 or tls13");
  }
  tc::Fingerprints table([] { return uint64_t{1}; });
  auto unknown = NewRestlsConfig("s", "p", "tls13", "", "no-such-browser", &table, roots, clock::System());
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->hello.client, "Chrome");
  EXPECT_EQ(unknown->hello.version, "106");
  auto firefox = NewRestlsConfig("s", "p", "tls13", "", "firefox", &table, roots, clock::System());
  ASSERT_TRUE(firefox.has_value());
  EXPECT_EQ(firefox->hello.client, "Firefox");

  // A browser name where a pin belongs is refused and leaves the configuration as it was.
  ClientConfig c = *unknown;
  EXPECT_FALSE(SetFingerprint(c, "chrome", ""));
  EXPECT_FALSE(c.insecure_skip_verify);
  EXPECT_FALSE(c.verify_connection);
}

}  // namespace
}  // namespace orvane::transport::restls

namespace orvane::transport::restls {
namespace {

// Both directions at once, megabytes each way through shaped first records, and a read deadline
// that passes on the server's data connection ends that one read, not the connection (the
// protocol servers behind the layer use one to stop a pending read).
TEST(RestlsHandshake, EchoBothWaysAtOnceAndAPassedReadDeadlineEndsOneRead) {
  Site site;
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = NewServerConfig("site.test:443", "pw", "300?100<1,400~100<2,200~50", 64, 0, site.Dial(ex), clock::System());
    CO_ASSERT(cfg.has_value());
    auto pair = co_await net::nettest::LoopbackTcpPair();
    const auto up = Pattern(3000000, 3);
    auto server = [&]() -> Task<void> {
      auto s = co_await Server(context::Background(), pair.server, cfg->get());
      CO_ASSERT(s.has_value());
      std::vector<uint8_t> buf(65536);
      size_t n = 0;
      while (n < up.size()) {
        auto r = co_await (*s)->Read(buf);
        CO_ASSERT(r.has_value());
        n += *r;
        CO_ASSERT((co_await (*s)->Write(std::span<const uint8_t>(buf).first(*r))).has_value());
      }
      (void)(*s)->SetReadDeadline(clock::System()->Now());
      auto early = co_await (*s)->Read(buf);
      EXPECT_TRUE(!early && Is(early.error(), net::ErrDeadlineExceeded()));
      (void)(*s)->SetReadDeadline({});
      auto last = co_await net::nettest::ReadFull(**s, 3);
      CO_ASSERT(last.has_value());
      EXPECT_EQ(*last, (std::vector<uint8_t>{'e', 'n', 'd'}));
    };
    auto client = [&]() -> Task<void> {
      auto c = co_await NewRestls(context::Background(), pair.client, Client("pw", site.roots, "100~20<1,50"));
      CO_ASSERT(c.has_value());
      auto w = [&]() -> Task<void> { CO_ASSERT((co_await (*c)->Write(up)).has_value()); };
      auto r = [&]() -> Task<void> {
        auto back = co_await net::nettest::ReadFull(**c, up.size());
        CO_ASSERT(back.has_value());
        EXPECT_TRUE(*back == up);
        co_await net::nettest::Sleep(std::chrono::milliseconds(30));
        const std::vector<uint8_t> end = {'e', 'n', 'd'};
        CO_ASSERT((co_await (*c)->Write(end)).has_value());
      };
      auto ww = w();
      auto rr = r();
      auto both = std::move(ww) && std::move(rr);
      co_await std::move(both);
    };
    auto s = server();
    auto cl = client();
    auto both = std::move(s) && std::move(cl);
    co_await std::move(both);
  });
}
}  // namespace
}  // namespace orvane::transport::restls
