// The REALITY client against a server fixture written apart from it in Python
// (python3-cryptography): the fixture opens the sealed session id with the server's key and checks
// its fields, then proves itself (or forges the proof) with an Ed25519 certificate and relays. And
// against an ordinary TLS server of Python's ssl module as "the real site": a valid certificate makes the client fall back to
// a browser's visit (one HTTP/2 GET with a padding cookie); an invalid one fails the handshake
// with nothing sent.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <openssl/evp.h>

#include "common/net/tcp.h"
#include "component/tls/client/reality.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
using namespace orvane;
namespace tc = orvane::component::tls::client;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

struct Outcome {
  Status status = Ok();
  std::string reply;
  bool fallback_started = false;
};

// `now` is the engine clock the handshake sees: fixed, so the sealed time can be checked, and read
// off the real calendar after the test's certificates are issued, so they are valid at it. The
// fallback starts and lingers through the engine's parts, on that clock. The loop runs on a
// thread of its own; `after`, when given, runs on the caller's thread once the handshake has
// ended, with the clock, while the loop goes on.
Outcome Reality(int port, const tc::RealityConfig& cfg, const std::string& word,
                component::ca::CertPoolPtr roots, std::time_t now = std::time(nullptr),
                const std::function<void(clock::ManualClock&)>& after = nullptr) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  Outcome out;
  std::atomic<bool> ended{false};
  tc::Fingerprints fp([] { return uint64_t{9}; });
  auto id = *fp.GetFingerprint(word);
  const auto clk = std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(now)));
  tc::RealityDeps deps;
  deps.clock = clk;
  deps.roots = roots;
  deps.random = [] { return uint64_t{17}; };
  deps.spawn = [&out, spawn = tc::RealitySpawn(ioc.get_executor())](net::Task<void> t) {
    out.fallback_started = true;
    spawn(std::move(t));
  };
  deps.sleep = tc::RealitySleep(clk);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto c = co_await net::DialTCP(
            context::Background(),
            netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")), static_cast<uint16_t>(port)));
        if (!c) {
          out.status = Fail(c.error());
          ended = true;
          co_return;
        }
        auto r = co_await tc::GetRealityConn(context::Background(), *c, "localhost", cfg, id, deps);
        if (!r) {
          out.status = Fail(r.error());
          ended = true;
          co_return;
        }
        std::string line = "ping";
        auto w = co_await (*r)->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
        std::vector<uint8_t> buf(64);
        while (w && out.reply.size() < 4) {
          auto n = co_await (*r)->Read(buf);
          if (!n) break;
          out.reply.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        (void)(*r)->Close();
        ended = true;
      },
      asio::detached);
  std::thread loop([&ioc] { ioc.run(); });
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, std::chrono::seconds(20)));
  if (after && ended) after(*clk);
  // The loop ends once nothing is left to run; a handshake that hung, or a fallback that still
  // lingers, is stopped.
  work.reset();
  if (!ended || !WaitUntil([&ioc] { return ioc.stopped(); })) ioc.stop();
  loop.join();
  return out;
}

class RealityClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("python3") ||
        Sh("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-cryptography not installed";
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    ASSERT_TRUE(k);
    uint8_t priv[32];
    size_t len = 32;
    EVP_PKEY_get_raw_private_key(k, priv, &len);
    len = 32;
    EVP_PKEY_get_raw_public_key(k, cfg_.PublicKey.data(), &len);
    EVP_PKEY_free(k);
    private_hex_ = Hex(priv);
    cfg_.ShortID = {0x0a, 0xbc, 0, 0, 0, 0, 0, 0};
  }
  Child StartFixture(const std::string& mode, int* port, std::vector<std::string> extra = {}) {
    const char* root = std::getenv("VELORA_SOURCE_DIR");
    std::string script = std::string(root ? root : ".") + "/tests/e2e/tls/reality_server.py";
    return StartPeer(
        [&](int p) {
          std::vector<std::string> argv = {"python3", script, "--port", std::to_string(p),
                                           "--private-key", private_hex_, "--mode", mode,
                                           "--report", dir_ / "report.jsonl"};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return Child(argv, dir_ / "fixture.log");
        },
        port);
  }
  // The fixture writes its report when the connection ends; this polls the other process's file.
  boost::json::object Report() {
    std::string s;
    for (int i = 0; i < 500 && s.empty(); ++i) {
      s = Slurp(dir_ / "report.jsonl");
      if (s.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(s.empty()) << Slurp(dir_ / "fixture.log");
    return s.empty() ? boost::json::object{} : boost::json::parse(s).as_object();
  }
  tc::RealityConfig cfg_;
  std::string private_hex_;
  TempDir dir_;
};

TEST_F(RealityClient, ServerOpensTheTokenAndProvesItself) {
  struct Case {
    std::string word;
    bool hybrid;
  } cases[] = {{"chrome", false}, {"chrome", true}, {"firefox", false}, {"safari", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + (c.hybrid ? " with hybrid" : ""));
    std::remove((dir_ / "report.jsonl").c_str());
    int port = 0;
    Child srv = StartFixture("prove", &port);
    ASSERT_GT(srv.pid(), 0);
    cfg_.SupportX25519MLKEM768 = c.hybrid;
    const std::time_t now = std::time(nullptr);
    auto out = Reality(port, cfg_, c.word, std::make_shared<component::ca::CertPool>(), now);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_EQ(out.reply, "ping");
    auto r = Report();
    srv.Stop();
    EXPECT_EQ(r["opened"], true) << boost::json::serialize(r);
    EXPECT_EQ(r["mark"], boost::json::parse("[1,8,2]"));
    EXPECT_EQ(r["time"].as_int64(), now & 0xffffffffffLL);
    EXPECT_EQ(r["short_id"], "0abc000000000000");
    EXPECT_EQ(r["handshake"], "done");
    EXPECT_EQ(r["app_bytes"], 4);
    bool offered_hybrid = false;
    for (const auto& g : r["groups_offered"].as_array()) offered_hybrid |= g.as_int64() == 0x11ec;
    EXPECT_EQ(offered_hybrid, c.hybrid && c.word != "safari");
    EXPECT_FALSE(out.fallback_started);
  }
}

TEST_F(RealityClient, ForgedProofFailsTheHandshakeWithNothingSent) {
  int port = 0;
  Child srv = StartFixture("forge", &port);
  ASSERT_GT(srv.pid(), 0);
  auto out = Reality(port, cfg_, "chrome", std::make_shared<component::ca::CertPool>());
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().Text(), "REALITY authentication failed");
  EXPECT_FALSE(out.fallback_started);
  auto r = Report();
  srv.Stop();
  EXPECT_EQ(r["opened"], true);
  EXPECT_NE(r["handshake"], "done");
  EXPECT_FALSE(r.contains("app_bytes"));
}

TEST_F(RealityClient, RealSiteGetsABrowserVisitOrNothing) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed (certificates)";
  ASSERT_TRUE(MakeCerts(dir_));
  auto roots = std::make_shared<component::ca::CertPool>();
  roots->AppendCertsFromPEM(Slurp(dir_ / "ca.pem"));
  for (std::string cert : {"leaf", "misnamed"}) {
    SCOPED_TRACE(cert);
    std::remove((dir_ / "report.jsonl").c_str());
    int port = 0;
    Child srv = StartFixture("site", &port, {"--cert", dir_ / (cert + ".chain.pem"), "--key", dir_ / (cert + ".key")});
    ASSERT_GT(srv.pid(), 0);
    // The browser's visit lingers on the engine's clock, 5 + 17 % 10 seconds (random() gives
    // 17): the site's connection stays open until the clock has passed them.
    bool closed_early = true;
    auto linger = [&](clock::ManualClock& clk) {
      if (cert != "leaf") return;
      const auto visited = clk.Now();
      ASSERT_TRUE(WaitUntil([&] { return clk.Sleepers() == 1; }));
      EXPECT_EQ(clk.Pending(), std::vector<clock::TimePoint>{visited + std::chrono::seconds(12)});
      clk.Advance(std::chrono::seconds(12) - std::chrono::milliseconds(1));
      closed_early = clk.Sleepers() != 1 || !Slurp(dir_ / "report.jsonl").empty();
      clk.Advance(std::chrono::milliseconds(1));
    };
    auto out = Reality(port, cfg_, "chrome", roots, std::time(nullptr), linger);
    ASSERT_FALSE(out.status);
    auto r = Report();
    srv.Stop();
    std::string seen = r.contains("received") ? std::string(r["received"].as_string()) : "";
    if (cert == "leaf") {
      EXPECT_EQ(out.status.error().Text(), "REALITY authentication failed");
      EXPECT_TRUE(out.fallback_started);
      EXPECT_NE(seen.find("PRI * HTTP/2.0"), std::string::npos) << seen;
      // And 30 + 17 zeros in its cookie.
      EXPECT_NE(seen.find("padding=" + std::string(47, '0')), std::string::npos);
      EXPECT_EQ(seen.find("padding=" + std::string(48, '0')), std::string::npos);
      EXPECT_NE(seen.find("Chrome"), std::string::npos);
      EXPECT_FALSE(closed_early);
      EXPECT_EQ(r["handshake"], "done");
    } else {
      EXPECT_NE(out.status.error().Text().find("localhost"), std::string::npos)
          << out.status.error().Text();
      EXPECT_FALSE(out.fallback_started);
      EXPECT_EQ(seen.find("PRI * HTTP/2.0"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velora::e2e
