#include "listener/reality/builder.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base64/base64.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "component/tls/client/reality.h"

namespace orvane::listener::reality {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using net::Task;
using net::nettest::Pattern;
using net::nettest::RunCo;

constexpr std::time_t kNow = 1'800'000'000;

config::RealitySettings Valid() {
  return {.dest = "site.test:443",
          .private_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
          .short_id = {"0123456789abcdef", ""},
          .server_names = {"site.test"}};
}

TEST(RealityBuild, ErrorsAndShortIds) {
  struct Case {
    const char* name;
    config::RealitySettings s;
    std::string want;  // empty: built
  };
  auto with_key = [](std::string k) {
    auto s = Valid();
    s.private_key = std::move(k);
    return s;
  };
  auto with_ids = [](std::vector<std::string> ids) {
    auto s = Valid();
    s.short_id = std::move(ids);
    return s;
  };
  const Case cases[] = {
      {"valid", Valid(), ""},
      {"padded base64", with_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
       "decode private key: illegal base64 data at input byte 43"},
      {"standard alphabet", with_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd+h8"),
       "decode private key: illegal base64 data at input byte 40"},
      {"31 bytes", with_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"), "invalid private key"},
      {"empty key", with_key(""), "invalid private key"},
      {"16 digits and capitals", with_ids({"0123456789ABCDEF", "ab"}), ""},
      {"17 digits", with_ids({"ab", "0123456789abcdef0"}),
       "decode short_id[1] '0123456789abcdef0': encoding/hex: odd length hex string"},
      {"3 digits", with_ids({"abc"}), "decode short_id[0] 'abc': encoding/hex: odd length hex string"},
      {"18 digits", with_ids({"", "00", "0123456789abcdef01"}), "invalid short_id[2]: 0123456789abcdef01"},
      {"not hex", with_ids({"zz"}), "decode short_id[0] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
      {"odd with a bad last digit", with_ids({"abg"}), "decode short_id[0] 'abg': encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BuildWithDial(c.s, nullptr, clock::System());
    if (c.want.empty()) {
      ASSERT_TRUE(b.has_value()) << b.error().Text();
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().Text(), c.want);
    }
  }
  // Short ids fill the leading bytes; capitals are the same id; the empty text is all zeros.
  auto b = BuildWithDial(with_ids({"0123456789ABCDEF", "ab", ""}), nullptr, clock::System());
  ASSERT_TRUE(b.has_value());
  const auto& ids = (*b)->tls->reality->short_ids;
  const std::set<std::array<uint8_t, 8>> want = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                                                  {0xab, 0, 0, 0, 0, 0, 0, 0},
                                                  {}};
  EXPECT_EQ(ids, want);
  auto ms = Valid();
  ms.max_time_difference = 1'000'000;
  auto m = BuildWithDial(ms, nullptr, clock::System());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->tls->reality->max_time_diff, std::chrono::seconds(1));
}

// The server's public key for the private key of Valid().
std::array<uint8_t, 32> PublicKey(const std::string& private_key) {
  auto raw = base64::Decode(base64::kRawURLEncoding, private_key);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const uint8_t*>(raw->data()), 32);
  std::array<uint8_t, 32> pub{};
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return pub;
}

// The site the server poses as: the far end of a pipe that reads what the relay brings.
struct Site {
  net::ConnPtr end;
  int dials = 0;
  DialFunc Func(const net::Executor& ex) {
    return [this, ex](const context::Context&, const std::string& network,
                      const std::string& address) -> Task<Result<net::ConnPtr>> {
      EXPECT_EQ(network, "tcp");
      EXPECT_EQ(address, "site.test:443");
      ++dials;
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
      end = b;
      co_return a;
    };
  }
};

struct ClientCase {
  const char* name;
  std::string server_name = "site.test";
  std::array<uint8_t, 8> short_id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::chrono::milliseconds client_clock_offset{0};
  bool wrong_key = false;
  const char* fingerprint = "chrome";
  bool authenticated = true;
};

TEST(RealityServer, OurClientGetsThroughAndEveryOtherClientIsRelayedToTheSite) {
  const ClientCase cases[] = {
      {.name = "chrome hello"},
      {.name = "firefox hello", .fingerprint = "firefox"},
      {.name = "the empty short id", .short_id = {}},
      {.name = "clock 900 ms off", .client_clock_offset = std::chrono::milliseconds(900)},
      {.name = "clock 900 ms behind", .client_clock_offset = std::chrono::milliseconds(-900)},
      {.name = "unknown short id", .short_id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xee}, .authenticated = false},
      {.name = "unserved server name", .server_name = "other.test", .authenticated = false},
      {.name = "clock 3 s ahead", .client_clock_offset = std::chrono::seconds(3), .authenticated = false},
      {.name = "clock 3 s behind", .client_clock_offset = std::chrono::seconds(-3), .authenticated = false},
      {.name = "another server's key", .wrong_key = true, .authenticated = false},
  };
  tc::Fingerprints fp([] { return uint64_t{5}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server_clock = std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(kNow)));
      auto client_clock = std::make_shared<clock::ManualClock>(
          clock::WallTime(std::chrono::seconds(kNow)) + c.client_clock_offset);
      Site site;
      auto s = Valid();
      s.max_time_difference = 1'000'000;  // one second
      auto b = BuildWithDial(s, site.Func(ex), server_clock);
      CO_ASSERT(b.has_value());
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto client_side = std::make_shared<net::nettest::RecordingConn>(pair.client);
      tc::RealityConfig rc;
      rc.PublicKey = PublicKey(c.wrong_key ? "AAECAwQFBgcICQoLDA0OTxAREhMUFRYXGBkaGxwdHh8" : s.private_key);
      rc.ShortID = c.short_id;
      tc::RealityDeps deps{.clock = client_clock,
                           .roots = std::make_shared<component::ca::CertPool>(),
                           .random = [] { return uint64_t{3}; },
                           .spawn = tc::RealitySpawn(ex),
                           .sleep = tc::RealitySleep(client_clock)};
      const auto up = Pattern(200000, 3), down = Pattern(300000, 9);
      std::vector<uint8_t> site_got;
      auto server = [&]() -> Task<void> {
        auto out = co_await Server(context::Background(), pair.server, **b);
        if (!c.authenticated) {
          EXPECT_FALSE(out.has_value());
          if (!out) {
            EXPECT_TRUE(Is(out.error(), ErrRelayedToDest())) << out.error().Text();
          }
          (void)pair.server->Close();
          co_return;
        }
        if (!out) {
          ADD_FAILURE() << out.error().Text();
          (void)pair.server->Close();
          co_return;
        }
        auto conn = *out;
        EXPECT_TRUE(conn->ReaderReplaceable() && conn->WriterReplaceable());
        auto got = co_await net::nettest::ReadFull(*conn, up.size(), 7000);
        EXPECT_TRUE(got && *got == up) << "upload differs";
        auto w = co_await conn->Write(down);
        EXPECT_TRUE(w.has_value());
        auto one = std::vector<uint8_t>(1);
        (void)co_await conn->Read(one);  // until the client closes
        (void)conn->Close();
      };
      auto client = [&]() -> Task<void> {
        auto id = *fp.GetFingerprint(c.fingerprint);
        auto conn = co_await tc::GetRealityConn(context::Background(), client_side, c.server_name, rc, id, deps);
        if (!c.authenticated) {
          EXPECT_FALSE(conn.has_value());
          (void)client_side->Close();
          co_return;
        }
        if (!conn) {
          ADD_FAILURE() << conn.error().Text();
          co_return;
        }
        EXPECT_TRUE((co_await (*conn)->Write(up)).has_value());
        auto got = co_await net::nettest::ReadFull(**conn, down.size());
        EXPECT_TRUE(got && *got == down) << "download differs";
        (void)(*conn)->Close();
      };
      // The site answers nothing: it reads the client's first flight and hangs up.
      auto site_task = [&]() -> Task<void> {
        if (c.authenticated) co_return;
        while (!site.end) co_await net::nettest::Settle();
        auto head = co_await net::nettest::ReadFull(*site.end, 5);
        if (!head) co_return;
        const size_t len = size_t{(*head)[3]} << 8 | (*head)[4];
        auto body = co_await net::nettest::ReadFull(*site.end, len);
        site_got = *head;
        if (body) site_got.insert(site_got.end(), body->begin(), body->end());
        (void)site.end->Close();
      };
      co_await (server() && client() && site_task());
      if (!c.authenticated) {
        EXPECT_EQ(site.dials, 1);
        // The site got exactly the hello the client wrote, byte for byte.
        std::vector<uint8_t> sent;
        for (const auto& w : client_side->written) sent.insert(sent.end(), w.begin(), w.end());
        EXPECT_FALSE(site_got.empty());
        EXPECT_TRUE(sent.size() >= site_got.size() &&
                    std::equal(site_got.begin(), site_got.end(), sent.begin()))
            << "the site did not get the client's hello";
      } else {
        EXPECT_EQ(site.dials, 0);
      }
    });
  }
}

// Bytes that are not TLS at all go to the site unchanged, and the site's answer comes back.
TEST(RealityServer, NonTlsBytesAreRelayedBothWays) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Site site;
    auto b = BuildWithDial(Valid(), site.Func(ex), clock::System());
    CO_ASSERT(b.has_value());
    auto pair = co_await net::nettest::LoopbackTcpPair();
    const std::string req = "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n";
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto server = [&]() -> Task<void> {
      auto out = co_await Server(context::Background(), pair.server, **b);
      EXPECT_FALSE(out.has_value());
      (void)pair.server->Close();
    };
    auto client = [&]() -> Task<void> {
      (void)co_await pair.client->Write(net::nettest::AsBytes(req));
      auto got = co_await net::nettest::ReadFull(*pair.client, resp.size());
      EXPECT_TRUE(got && std::string(got->begin(), got->end()) == resp);
      (void)pair.client->Close();
    };
    auto site_task = [&]() -> Task<void> {
      while (!site.end) co_await net::nettest::Settle();
      auto got = co_await net::nettest::ReadFull(*site.end, req.size());
      EXPECT_TRUE(got && std::string(got->begin(), got->end()) == req);
      (void)co_await site.end->Write(net::nettest::AsBytes(resp));
      std::vector<uint8_t> rest(16);
      (void)co_await site.end->Read(rest);  // until the client hangs up
      (void)site.end->Close();
    };
    co_await (server() && client() && site_task());
  });
}

// An exception inside the handshake (here from the dial of the site) stays in the handshake: the
// connection is closed and not handed on, and nothing escapes to the accept task.
TEST(RealityServer, AnExceptionInTheHandshakeClosesTheConnection) {
  RunCo([&]() -> Task<void> {
    DialFunc dial = [](const context::Context&, const std::string&,
                       const std::string&) -> Task<Result<net::ConnPtr>> {
      throw std::runtime_error("dial exploded");
      co_return Fail("unreachable");
    };
    auto b = BuildWithDial(Valid(), dial, clock::System());
    CO_ASSERT(b.has_value());
    auto pair = co_await net::nettest::LoopbackTcpPair();
    (void)co_await pair.client->Write(net::nettest::AsBytes("not a hello at all"));
    auto out = co_await Handshake(pair.server, *b, std::chrono::seconds(5));
    EXPECT_EQ(out, nullptr);
    std::vector<uint8_t> buf(16);
    auto r = co_await pair.client->Read(buf);
    EXPECT_TRUE(!r || *r == 0) << "the connection stayed open";
  });
}

TEST(RealityFallbackLimit, FreeBytesThenABurstThenTheRate) {
  auto clk = std::make_shared<clock::ManualClock>();
  const auto t0 = clk->Now();
  using std::chrono::milliseconds;
  {
    // 1000 bytes free, then a bucket of 2000 filling at 1000 bytes a second.
    FallbackLimiter l({.after_bytes = 1000, .bytes_per_sec = 1000, .burst_bytes_per_sec = 2000}, clk);
    EXPECT_EQ(l.Piece(), 2000u);
    EXPECT_EQ(l.Reserve(t0, 1000), clock::Duration::zero());  // within after_bytes
    EXPECT_EQ(l.Reserve(t0, 2000), clock::Duration::zero());  // the full bucket
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(l.Reserve(t0, 500)), milliseconds(500));
    // Queued behind the first: the next 500 wait a second in all.
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(l.Reserve(t0, 500)), milliseconds(1000));
    // Three seconds on, the debt is paid and the bucket full again (not fuller).
    EXPECT_EQ(l.Reserve(t0 + std::chrono::seconds(4), 2000), clock::Duration::zero());
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(l.Reserve(t0 + std::chrono::seconds(4), 1000)),
              milliseconds(1000));
  }
  {
    // A burst below the rate is the rate; the reservation that crosses after_bytes pays its part.
    FallbackLimiter l({.after_bytes = 100, .bytes_per_sec = 1000, .burst_bytes_per_sec = 10}, clk);
    EXPECT_EQ(l.Piece(), 1000u);
    EXPECT_EQ(l.Reserve(t0, 1100), clock::Duration::zero());
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(l.Reserve(t0, 250)), milliseconds(250));
  }
  {
    FallbackLimiter l({.after_bytes = 0, .bytes_per_sec = 0, .burst_bytes_per_sec = 5}, clk);
    EXPECT_FALSE(l.Limited());
    EXPECT_EQ(l.Reserve(t0, 1 << 30), clock::Duration::zero());
  }
}

// A relayed download is held to the rate on the engine's clock: the site's bytes beyond the free
// ones and the bucket wait until the clock moves.
TEST(RealityFallbackLimit, TheRelayWaitsOnTheEngineClock) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto [a, far] = net::Pipe(ex, clock::System(), 1 << 20);
    LimitedConn conn(a, {}, {.after_bytes = 1000, .bytes_per_sec = 1000, .burst_bytes_per_sec = 1000}, clk);
    const auto data = Pattern(3000, 1);
    (void)co_await far->Write(data);
    size_t got = 0;
    std::vector<uint8_t> buf(4096);
    bool done = false;
    auto reader = [&]() -> Task<void> {
      while (got < data.size()) {
        auto r = co_await conn.Read(buf);
        if (!r) break;
        got += *r;
      }
      done = true;
    };
    auto driver = [&]() -> Task<void> {
      co_await net::nettest::Settle();
      EXPECT_EQ(got, 2000u);  // free bytes and the bucket
      EXPECT_FALSE(done);
      clk->Advance(std::chrono::milliseconds(500));
      co_await net::nettest::Settle();
      EXPECT_FALSE(done);
      clk->Advance(std::chrono::milliseconds(600));
      co_await net::nettest::Settle();
      EXPECT_TRUE(done);
      EXPECT_EQ(got, 3000u);
    };
    co_await (reader() && driver());
  });
}

}  // namespace
}  // namespace orvane::listener::reality
