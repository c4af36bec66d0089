#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
#include "transport/jls/jls.h"

namespace orvane::transport::jls {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::Pattern;
using net::nettest::RecordingConn;
using net::nettest::RunCo;

// A P-256 certificate for name, signed by issuer (null: a self-signed authority).
ca::KeyPair Issue(const std::string& name, const ca::KeyPair* issuer) {
  ca::KeyPair kp;
  kp.key = ca::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto cert = ca::AdoptX509(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  static long serial = 40;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->chain[0].get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509_set_pubkey(x, kp.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  const std::pair<int, const char*> exts[] = {{NID_basic_constraints, issuer ? "CA:FALSE" : "critical,CA:TRUE"},
                                              {NID_subject_alt_name, san.c_str()}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  EXPECT_GT(X509_sign(x, issuer ? issuer->key.get() : kp.key.get(), EVP_sha256()), 0);
  kp.chain.push_back(std::move(cert));
  return kp;
}

// The genuine site the server poses as ("site.test", under an authority the clients trust): our
// record-layer TLS server without JLS.
struct Site {
  ca::KeyPair authority = Issue("Test Authority", nullptr);
  ca::CertPoolPtr roots = std::make_shared<ca::CertPool>();
  std::shared_ptr<tc::QuicServerConfig> tls = std::make_shared<tc::QuicServerConfig>();
  Site() {
    roots->Add(authority.chain[0]);
    tls->certificate = Issue("site.test", &authority);
    tls->alpn = {"h2", "http/1.1"};
    tls->clock = clock::System();
    tls->stream = true;
  }
};

const std::vector<tc::JlsUser> kUsers = {{"alice", "pw-alice"}, {"bob", "pw-bob"}};

// The dial of the fallback: the far end of a pipe, kept for the test to serve as the site.
struct FallbackDial {
  net::ConnPtr site_end;
  int dials = 0;
  DialFunc Func(const net::Executor& ex) {
    return [this, ex](const context::Context&, const std::string& network,
                      const std::string& address) -> Task<Result<net::ConnPtr>> {
      EXPECT_EQ(network, "tcp");
      EXPECT_EQ(address, "site.test:443");
      ++dials;
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
      site_end = b;
      co_return a;
    };
  }
};

ClientDeps Deps(ca::CertPoolPtr roots = nullptr, std::shared_ptr<tc::Fingerprints> fp = nullptr) {
  return {.clock = clock::System(), .roots = std::move(roots), .fingerprints = std::move(fp), .random = [] { return 3; }};
}

struct AuthCase {
  const char* name;
  tc::JlsUser user;
  std::optional<std::vector<std::string>> alpn;
  std::string fingerprint;
  std::string want_alpn;
};

TEST(JLS, OurClientAndServerAuthenticateEachOtherAndCarryBytesBothWays) {
  const AuthCase cases[] = {
      {"second user, own hello", {"bob", "pw-bob"}, std::nullopt, "", "h2"},
      {"first user, one protocol", {"alice", "pw-alice"}, std::vector<std::string>{"http/1.1"}, "", "http/1.1"},
      {"browser hello", {"bob", "pw-bob"}, std::nullopt, "chrome", "h2"},
      {"browser hello without h2", {"alice", "pw-alice"}, std::vector<std::string>{"http/1.1"}, "firefox", "http/1.1"},
  };
  auto fingerprints = std::make_shared<tc::Fingerprints>([] { return uint64_t{5}; });
  for (int round = 0; round < 8; ++round)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      FallbackDial fb;
      auto cfg = NewServerConfig("site.test", "site.test:443", kUsers, 0, fb.Func(ex), std::nullopt, clock::System());
      CO_ASSERT(cfg.has_value());
      // Over loopback TCP, where records arrive in whatever pieces the kernel makes.
      auto pair = co_await net::nettest::LoopbackTcpPair();
      net::ConnPtr a = pair.client, b = pair.server;
      const auto data = Pattern(300000, 3);
      std::optional<std::string> user;
      bool deadline_passed = false;
      auto server = [&]() -> Task<void> {
        auto s = co_await Server(context::Background(), b, cfg->get());
        if (!s) {
          ADD_FAILURE() << s.error().Text();
          co_return;
        }
        user = UserFromConn(*s);
        // A read deadline that passes ends that read only: the connection reads on afterwards.
        (void)(*s)->SetReadDeadline(clock::System()->Now());
        uint8_t one[1];
        auto early = co_await (*s)->Read(one);
        EXPECT_TRUE(!early && Is(early.error(), net::ErrDeadlineExceeded()));
        (void)(*s)->SetReadDeadline({});
        deadline_passed = true;
        auto got = co_await net::nettest::ReadFull(**s, data.size(), 7000);
        CO_ASSERT(got.has_value());
        auto w = co_await (*s)->Write(*got);
        CO_ASSERT(w.has_value());
      };
      auto client = [&]() -> Task<void> {
        auto ccfg = NewClientConfig("site.test", c.user.username, c.user.password, c.alpn);
        CO_ASSERT(ccfg.has_value());
        ccfg->client_fingerprint = c.fingerprint;
        auto conn = co_await NewClient(context::Background(), a, &*ccfg, Deps(std::make_shared<ca::CertPool>(), fingerprints));
        if (!conn) {
          ADD_FAILURE() << conn.error().Text();
          co_return;
        }
        auto t = std::dynamic_pointer_cast<tc::Conn>(*conn);
        CO_ASSERT(t != nullptr);
        EXPECT_TRUE(t->ConnectionState().jls_authenticated);
        EXPECT_EQ(t->ConnectionState().negotiated_protocol, c.want_alpn);
        while (!deadline_passed) co_await asio::post(ex, asio::use_awaitable);
        auto w = co_await (*conn)->Write(data);
        CO_ASSERT(w.has_value());
        auto back = co_await net::nettest::ReadFull(**conn, data.size());
        CO_ASSERT(back.has_value());
        EXPECT_TRUE(*back == data);
      };
      auto s = server();
      auto cl = client();
      auto both = std::move(s) && std::move(cl);
      co_await std::move(both);
      EXPECT_EQ(user, std::optional<std::string>(c.user.username));
      EXPECT_EQ(fb.dials, 0);
    });
  }
}

enum class Kind { kJls, kPlainTls, kNotTls };
struct FallbackCase {
  const char* name;
  Kind kind;
  tc::JlsUser user;
  std::string fingerprint;  // a browser hello: the client visits the site once before it gives up
};

// Whoever proves no user meets the real site, which reads first exactly what the client sent:
// a JLS client with a wrong password or an unknown name completes an ordinary handshake with the
// site and refuses it ("tls: jls authentication failed"; posing as a browser, it first asks the
// site for its front page over HTTP/2); a plain TLS client gets the site's own answer; bytes that
// are not TLS at all reach the site unchanged.
TEST(JLS, ClientsThatProveNoUserAreRelayedToTheSite) {
  const FallbackCase cases[] = {
      {"wrong password", Kind::kJls, {"bob", "pw-alice"}, ""},
      {"unknown user", Kind::kJls, {"carol", "pw-bob"}, ""},
      {"wrong password, browser hello", Kind::kJls, {"bob", "pw-alice"}, "chrome"},
      {"plain TLS client", Kind::kPlainTls, {}, ""},
      {"not TLS", Kind::kNotTls, {}, ""},
  };
  Site site;
  auto fingerprints = std::make_shared<tc::Fingerprints>([] { return uint64_t{5}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      FallbackDial fb;
      auto cfg = NewServerConfig("", "site.test:443", kUsers, 0, fb.Func(ex), std::nullopt, clock::System());
      CO_ASSERT(cfg.has_value());
      auto [a, pipe_b] = net::Pipe(ex, clock::System(), 1 << 20);
      auto b = pipe_b;  // captured by the server task below
      auto wire = std::make_shared<RecordingConn>(a);
      Error server_err;
      std::vector<uint8_t> site_first;
      std::string request;  // the first bytes the site read inside TLS
      auto server = [&]() -> Task<void> {
        auto s = co_await Server(context::Background(), b, cfg->get());
        EXPECT_FALSE(s.has_value());
        if (!s) server_err = s.error();
        (void)b->Close();
      };
      // The site: a TLS server that answers one request; for bytes that are not TLS it only
      // keeps what came.
      auto serve_site = [&]() -> Task<void> {
        while (!fb.site_end) co_await asio::post(ex, asio::use_awaitable);
        auto rec = std::make_shared<HandshakeRecorderConn>(fb.site_end);
        if (c.kind == Kind::kNotTls) {
          std::vector<uint8_t> buf(100);
          auto r = co_await rec->Read(buf);
          CO_ASSERT(r.has_value());
          site_first.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
          (void)co_await rec->Write(AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
          (void)rec->Close();
          co_return;
        }
        auto t = tc::ServerConn::New(rec, site.tls);
        auto hs = co_await t->Handshake();
        site_first = rec->StopRecording();
        CO_ASSERT(hs.has_value());
        uint8_t buf[64];
        auto r = co_await t->Read(buf);
        if (r) request.assign(buf, buf + *r);
        if (r) (void)co_await t->Write(AsBytes("the site's own page"));
        (void)co_await t->CloseWrite();
        (void)t->Close();
      };
      auto client = [&]() -> Task<void> {
        if (c.kind == Kind::kJls) {
          auto ccfg = NewClientConfig("site.test", c.user.username, c.user.password, std::nullopt);
          CO_ASSERT(ccfg.has_value());
          ccfg->client_fingerprint = c.fingerprint;
          auto conn = co_await NewClient(context::Background(), wire, &*ccfg, Deps(site.roots, fingerprints));
          CO_ASSERT(!conn.has_value());
          EXPECT_EQ(conn.error().Text(), "tls: jls authentication failed");
          EXPECT_TRUE(Is(conn.error(), tc::ErrJlsAuthenticationFailed()));
        } else if (c.kind == Kind::kPlainTls) {
          auto tls = std::make_shared<ca::ClientConfig>();
          tls->server_name = "site.test";
          tls->next_protos = {"http/1.1"};
          tls->roots = site.roots;
          tls->clock = clock::System();
          auto cc = std::make_shared<tc::Config>();
          cc->tls = tls;
          auto t = tc::Conn::New(wire, cc);
          auto w = co_await t->Write(AsBytes("GET / HTTP/1.1\r\n\r\n"));
          CO_ASSERT(w.has_value());
          auto page = co_await net::nettest::ReadFull(*t, 19);
          CO_ASSERT(page.has_value());
          EXPECT_EQ(std::string(page->begin(), page->end()), "the site's own page");
          (void)t->Close();
        } else {
          (void)co_await wire->Write(AsBytes("GET / HTTP/1.1\r\nHost: site.test\r\n\r\n"));
          uint8_t buf[64];
          auto r = co_await wire->Read(buf);
          CO_ASSERT(r.has_value());
          EXPECT_EQ(std::string(buf, buf + *r), "HTTP/1.1 400 Bad Request\r\n\r\n");
          (void)wire->Close();
        }
      };
      auto s = server();
      auto st = serve_site();
      auto cl = client();
      auto all = std::move(s) && std::move(st) && std::move(cl);
      co_await std::move(all);
      EXPECT_EQ(fb.dials, 1);
      EXPECT_TRUE(Is(server_err, ErrRelayedToFallback())) << server_err.Text();
      if (c.kind == Kind::kJls) {
        // Posing as a browser, the client asked for the front page over HTTP/2; else it asked
        // for nothing.
        const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        if (c.fingerprint.empty()) {
          EXPECT_EQ(request, "");
        } else {
          EXPECT_EQ(request.substr(0, preface.size()), preface);
        }
      }
      CO_ASSERT(!wire->written.empty());
      const auto& first = wire->written.front();
      CO_ASSERT(site_first.size() >= first.size());
      EXPECT_TRUE(std::equal(first.begin(), first.end(), site_first.begin()))
          << "the site did not read the client's first bytes first";
    });
  }
}

// A client whose hello proved a user but which then breaks the handshake has been answered: the
// server fails with the handshake's error and never dials the site.
TEST(JLS, AServerThatAnsweredDoesNotRelay) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    FallbackDial fb;
    auto cfg = NewServerConfig("site.test", "site.test:443", kUsers, 0, fb.Func(ex), std::nullopt, clock::System());
    CO_ASSERT(cfg.has_value());
    auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
    auto tls = std::make_shared<ca::ClientConfig>();
    tls->server_name = "site.test";
    tls->next_protos = {"h2"};
    tls->min_version = 0x0304;
    tls->clock = clock::System();
    auto cc = std::make_shared<tc::Config>();
    cc->tls = tls;
    cc->jls = tc::JlsUser{"alice", "pw-alice"};
    auto hello_conn = tc::Conn::New(a, cc);
    auto hs = hello_conn->BuildHandshakeState();
    CO_ASSERT(hs.has_value());
    const auto& raw = (*hs)->raw;
    // The hello's record, and in place of the client's Finished an encrypted record that does
    // not open.
    std::vector<uint8_t> out(5 + raw.size() + 25, 0x5a);
    out[0] = 22;
    out[1] = 3;
    out[2] = 1;
    out[3] = static_cast<uint8_t>(raw.size() >> 8);
    out[4] = static_cast<uint8_t>(raw.size());
    std::copy(raw.begin(), raw.end(), out.begin() + 5);
    uint8_t* junk = out.data() + 5 + raw.size();
    junk[0] = 23;
    junk[1] = 3;
    junk[2] = 3;
    junk[3] = 0;
    junk[4] = 20;
    auto w = co_await a->Write(out);
    CO_ASSERT(w.has_value());
    auto s = co_await Server(context::Background(), b, cfg->get());
    CO_ASSERT(!s.has_value());
    EXPECT_FALSE(Is(s.error(), ErrRelayedToFallback())) << s.error().Text();
    EXPECT_EQ(fb.dials, 0);
  });
}

TEST(JLS, ConfigurationErrors) {
  auto dial = [](const context::Context&, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
    co_return Fail("unused");
  };
  struct Case {
    std::string dest;
    std::vector<tc::JlsUser> users;
    bool with_dial;
    std::string want;
  } cases[] = {
      {"", kUsers, true, "jls: dest is required"},
      {"site.test", kUsers, true, "jls: invalid dest address: "},
      {"site.test:443", {}, true, "jls: at least one user is required"},
      {"site.test:443", {{"a", "p"}, {"", "p"}}, true, "jls: username is required"},
      {"site.test:443", {{"a", "p"}, {"b", ""}}, true, "jls: password is required"},
      {"site.test:443", kUsers, false, "jls: dial context is required"},
  };
  for (const auto& c : cases) {
    auto r = NewServerConfig("", c.dest, c.users, 0, c.with_dial ? DialFunc(dial) : DialFunc(), std::nullopt,
                             clock::System());
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want);
  }
  auto ok = NewServerConfig("", "site.test:443", kUsers, 0, dial, std::nullopt, clock::System());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->tls->jls->server_name, "site.test");
  EXPECT_EQ((*ok)->tls->alpn, DefaultALPN());
  auto empty_alpn = NewServerConfig("", "site.test:443", kUsers, 0, dial, std::vector<std::string>{}, clock::System());
  ASSERT_TRUE(empty_alpn.has_value());
  EXPECT_TRUE((*empty_alpn)->tls->alpn.empty());

  struct ClientCase {
    std::string name, user, pass, want;
  } ccases[] = {
      {"", "", "", "jls: server name is required"},
      {"s", "", "p", "jls: username is required"},
      {"s", "u", "", "jls: password is required"},
  };
  for (const auto& c : ccases) {
    auto r = NewClientConfig(c.name, c.user, c.pass, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(JLSRateLimit, BurstIsTenMillisecondsOfBytesWithinBounds) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto [a, b] = net::Pipe(asio::system_executor(), clock, 1024);
  EXPECT_EQ(NewRateLimitedConn(a, 0, clock), a);
  const std::pair<uint64_t, size_t> cases[] = {{8000, 10}, {100, 1}, {100'000'000, 65536}, {800 * 1000, 1000}};
  for (const auto& [rate, burst] : cases) {
    auto c = std::dynamic_pointer_cast<RateLimitedConn>(NewRateLimitedConn(a, rate, clock));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Burst(), burst) << rate;
  }
}

TEST(JLSRateLimit, ReservationsQueueAtTheRate) {
  auto clock = std::make_shared<clock::ManualClock>();
  BitRateLimiter l(8000, clock);  // 10 bytes cost 10 ms
  const auto t0 = clock->Now();
  using std::chrono::milliseconds;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(l.ReserveN(t0, 10), milliseconds(10 * i)) << i;
  EXPECT_EQ(l.ReserveN(t0, 10), milliseconds(100));
  // After an idle minute the next reservation starts at once.
  EXPECT_EQ(l.ReserveN(t0 + std::chrono::minutes(1), 1), clock::Duration::zero());
  BitRateLimiter slow(100, clock);  // a byte costs 80 ms
  EXPECT_EQ(slow.ReserveN(t0, 1), clock::Duration::zero());
  EXPECT_EQ(slow.ReserveN(t0, 1), milliseconds(80));
}

// A write of 100 bytes at 8,000 bit/s goes out in ten pieces, the last about 90 ms after the
// first; closing the connection while a write waits ends the wait at once.
TEST(JLSRateLimit, WritesArePacedOnTheClockAndCloseEndsAWait) {
  auto clock = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, clock, 4096);
    auto rec = std::make_shared<RecordingConn>(a);
    auto c = std::make_shared<RateLimitedConn>(rec, 8000, clock);
    bool done = false;
    auto writer = [&]() -> Task<void> {
      auto w = co_await c->Write(Pattern(100));
      EXPECT_TRUE(w.has_value());
      done = true;
    };
    auto driver = [&]() -> Task<void> {
      co_await net::nettest::Settle();
      EXPECT_EQ(rec->writes.size(), 1u);  // the first piece at once
      // Each piece waits for its own 10 ms.
      for (size_t step = 1; step < 9; ++step) {
        clock->Advance(std::chrono::milliseconds(9));
        co_await net::nettest::Settle();
        EXPECT_EQ(rec->writes.size(), step);
        clock->Advance(std::chrono::milliseconds(1));
        co_await net::nettest::Settle();
        EXPECT_EQ(rec->writes.size(), step + 1);
      }
      EXPECT_FALSE(done);
      clock->Advance(std::chrono::milliseconds(10));
      co_await net::nettest::Settle();
      EXPECT_EQ(rec->writes.size(), 10u);
      EXPECT_TRUE(done);
    };
    auto w = writer();
    auto d = driver();
    auto both = std::move(w) && std::move(d);
    co_await std::move(both);
    for (size_t n : rec->writes) EXPECT_EQ(n, 10u);

    // The limiter is booked up to 100 ms: the next write waits, and Close wakes it.
    Error err;
    auto waiting = [&]() -> Task<void> {
      auto r = co_await c->Write(Pattern(10));
      EXPECT_FALSE(r.has_value());
      if (!r) err = r.error();
    };
    auto closer = [&]() -> Task<void> {
      co_await net::nettest::Settle();
      EXPECT_EQ(rec->writes.size(), 10u);
      (void)c->Close();
      co_await net::nettest::Settle();
    };
    auto w2 = waiting();
    auto c2 = closer();
    auto both2 = std::move(w2) && std::move(c2);
    co_await std::move(both2);
    EXPECT_TRUE(Is(err, context::Canceled())) << err.Text();
    EXPECT_EQ(rec->writes.size(), 10u);
  });
}

}  // namespace
}  // namespace orvane::transport::jls
