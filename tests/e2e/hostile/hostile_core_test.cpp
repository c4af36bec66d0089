// The server inbounds of one profile inside the real core, each against the same hostile clients:
// a genuine client of the core's own outbound (through a tap that captures its bytes), the replay
// of that capture, a silent client, a client that trickles the captured bytes one a second, a
// flood of half-open handshakes while a genuine client connects, and, where the inbound has a
// fallback, probes that the fallback must receive byte for byte. What each inbound must do is in
// one table.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <thread>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/hostile/hostile_e2e.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::hostile {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kUUID = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

enum class Replay { kRefused, kAccepted };

struct Row {
  std::string name;
  // The listener's and the proxy's settings (the names, addresses and ports are added; "{SINK}"
  // stands for the port of the row's fallback site).
  std::string listener, proxy;
  // Within how long a client that has not completed its handshake is let go (closed, or handed to
  // the fallback).
  std::chrono::seconds deadline;
  Replay replay;
  bool fallback;  // strangers go to the row's fallback site instead of being closed
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Shadowsocks AEAD and Snell keep no record of the salts they have seen: a capture
      // replayed within its life is served again (their protocols have no replay window).
      {"ss", "type: shadowsocks, cipher: aes-128-gcm, password: hostile-ss",
       "type: ss, cipher: aes-128-gcm, password: hostile-ss", 10s, Replay::kAccepted, false},
      {"ss2022",
       "type: shadowsocks, cipher: 2022-blake3-aes-128-gcm, password: dGhpcyBpcyAxNiBieXRlcw==",
       "type: ss, cipher: 2022-blake3-aes-128-gcm, password: dGhpcyBpcyAxNiBieXRlcw==", 10s,
       Replay::kRefused, false},
      // Nor does mieru keep one over its TCP sessions.
      {"mieru", "type: mieru, transport: TCP, users: {m: hostile-mi}",
       "type: mieru, transport: TCP, username: m, password: hostile-mi", 10s, Replay::kAccepted,
       false},
      {"vmess", std::string("type: vmess, users: [{username: v, uuid: ") + kUUID + "}]",
       std::string("type: vmess, uuid: ") + kUUID + ", alterId: 0, cipher: auto", 10s,
       Replay::kRefused, false},
      // Plain VLESS has no replay protection of its own: it is meant to run inside TLS/REALITY.
      {"vless", std::string("type: vless, allow-insecure: true, users: [{username: l, uuid: ") +
                    kUUID + "}]",
       std::string("type: vless, uuid: ") + kUUID, 10s, Replay::kAccepted, false},
      {"trojan",
       "type: trojan, certificate: cert.pem, private-key: key.pem, users: [{username: t, password: "
       "hostile-tj}]",
       "type: trojan, password: hostile-tj, skip-cert-verify: true", 10s, Replay::kRefused, false},
      {"anytls", "type: anytls, certificate: cert.pem, private-key: key.pem, users: {a: hostile-at}",
       "type: anytls, password: hostile-at, skip-cert-verify: true", 10s, Replay::kRefused, false},
      {"snell", "type: snell, psk: hostile-sn, version: 4", "type: snell, psk: hostile-sn, version: 4",
       10s, Replay::kAccepted, false},
      {"trusttunnel",
       "type: trusttunnel, certificate: cert.pem, private-key: key.pem, users: [{username: u, "
       "password: hostile-tt}]",
       "type: trusttunnel, username: u, password: hostile-tt, sni: localhost, skip-cert-verify: "
       "true",
       10s, Replay::kRefused, false},
      // VMess carried by mekya: HTTP over TLS.
      {"mekya",
       std::string("type: vmess, certificate: cert.pem, private-key: key.pem, users: [{username: "
                   "m, uuid: ") +
           kUUID + "}], mekya-config: {enable: true, max-write-duration-ms: 2000}",
       std::string("type: vmess, uuid: ") + kUUID +
           ", alterId: 0, cipher: auto, tls: true, skip-cert-verify: true, alpn: [h2], network: "
           "mekya, mekya-opts: {polling-interval-initial: 50, max-write-delay: 2}",
       10s, Replay::kRefused, false},
      {"sudoku", "type: sudoku, key: hostile-sd, handshake-timeout: 5, fallback: '127.0.0.1:{SINK}'",
       "type: sudoku, key: hostile-sd", 5s, Replay::kRefused, true},
      {"sudoku-unmasked",
       "type: sudoku, key: hostile-su, disable-http-mask: true, fallback: '127.0.0.1:{SINK}'",
       "type: sudoku, key: hostile-su, http-mask: false", 5s, Replay::kRefused, true},
  };
  return rows;
}

int FloodSize() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return static_cast<int>(std::min<rlim_t>(10000, r.rlim_cur > 2000 ? r.rlim_cur - 2000 : 0));
}

class HostileClients : public ::testing::Test {
 protected:
  struct Live {
    int port = 0;
    std::unique_ptr<Tap> tap;
    std::unique_ptr<listen::Origin> origin;
    std::unique_ptr<ByteSink> sink;  // the fallback site of a row that has one
    Bytes capture;  // the genuine client's bytes of one connection
  };

  static void SetUpTestSuite() {
    if (!HaveProgram("curl")) return;
    home_ = std::make_unique<TempDir>();
    auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(gen);
    WriteFile(*home_ / "cert.pem", gen->cert_pem);
    WriteFile(*home_ / "key.pem", gen->key_pem);
    workers_ = std::make_unique<orvane::runtime::WorkerPool>(2);
    mixed_ = FreePort();
    std::string listeners = "listeners:\n", proxies = "proxies:\n", rules = "rules:\n";
    for (const auto& row : Rows()) {
      auto& l = live_[row.name];
      l.port = FreePort();
      l.tap = std::make_unique<Tap>(l.port);
      l.origin = std::make_unique<listen::Origin>(*workers_);
      std::string entry = row.listener;
      if (auto at = entry.find("{SINK}"); at != std::string::npos) {
        l.sink = std::make_unique<ByteSink>();
        entry.replace(at, 6, std::to_string(l.sink->Port()));
      }
      listeners += "  - {name: " + row.name + "-in, listen: 127.0.0.1, port: " +
                   std::to_string(l.port) + ", " + entry + "}\n";
      proxies += "  - {name: " + row.name + ", server: 127.0.0.1, port: " +
                 std::to_string(l.tap->Port()) + ", " + row.proxy + "}\n";
      rules += "  - IN-NAME," + row.name + "-in,DIRECT\n";
      rules += "  - DST-PORT," + std::to_string(l.origin->Port()) + "," + row.name + "\n";
    }
    rules += "  - MATCH,DIRECT\n";
    WriteFile(*home_ / "config.yaml", "log-level: warning\nmode: rule\nmixed-port: " +
                                          std::to_string(mixed_) + "\n" + listeners + proxies +
                                          rules);
    core_ = std::make_unique<testing::CoreDriver>();
    const std::string started = core_->StartHome(home_->path.string());
    ASSERT_EQ(started, "");
    // One genuine exchange per inbound; its bytes are the capture the other clients reuse.
    for (const auto& row : Rows()) {
      auto& l = live_[row.name];
      const std::string got = Genuine(l);
      ASSERT_NE(got.find("X-Origin: yes"), std::string::npos) << row.name << ": " << got;
      auto caps = l.tap->Captured();
      ASSERT_FALSE(caps.empty()) << row.name;
      l.capture = caps.front();
    }
  }
  static void TearDownTestSuite() {
    if (core_) core_->Invoke("shutdown");
    core_.reset();
    live_.clear();
    workers_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!core_) GTEST_SKIP() << "curl missing";
  }

  static std::string Genuine(const Live& l) {
    return Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed_) +
                 " http://127.0.0.1:" + std::to_string(l.origin->Port()) + "/ok -D - 2>&1")
        .out;
  }

  // Runs f for every row at once, each on a thread of its own.
  template <class F>
  static void ForEachRowAtOnce(F f) {
    std::vector<std::future<void>> running;
    for (const auto& row : Rows()) {
      running.push_back(std::async(std::launch::async, [&f, &row] { f(row, live_[row.name]); }));
    }
    for (auto& r : running) r.get();
  }

  // Whether the stranger on c was let go within limit: closed by the server or, for a row with a
  // fallback, relayed to the fallback (which then holds one more connection).
  static bool LetGo(const Live& l, RawConn& c, size_t sink_before, Clock::time_point start,
                    std::chrono::milliseconds limit) {
    while (Clock::now() - start < limit) {
      if (c.ReadUntilClosed(100ms)) return true;
      if (l.sink && l.sink->Connections() > sink_before) return true;
    }
    return false;
  }
  static size_t SinkConnections(const Live& l) { return l.sink ? l.sink->Connections() : 0; }

  static inline std::unique_ptr<TempDir> home_;
  static inline std::unique_ptr<orvane::runtime::WorkerPool> workers_;
  static inline std::unique_ptr<testing::CoreDriver> core_;
  static inline std::map<std::string, Live> live_;
  static inline int mixed_ = 0;
};

// The slack over a deadline on a loaded machine.
constexpr auto kSlack = 3s;

TEST_F(HostileClients, ASilentClientIsLetGoWithinTheDeadline) {
  std::mutex mu;
  ForEachRowAtOnce([&](const Row& row, Live& l) {
    const size_t before = SinkConnections(l);
    RawConn c(l.port);
    ASSERT_TRUE(c.Connected()) << row.name;
    const auto start = Clock::now();
    const bool gone = LetGo(l, c, before, start, row.deadline + kSlack);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::lock_guard lk(mu);
    std::printf("silent %s: let go after %lld ms\n", row.name.c_str(),
                static_cast<long long>(took.count()));
    EXPECT_TRUE(gone) << row.name << ": still held after " << took.count() << " ms";
    // Not let go long before the deadline either: a genuine client on a slow link gets it.
    EXPECT_GE(took + 1500ms, row.deadline) << row.name << ": let go after " << took.count() << " ms";
  });
}

TEST_F(HostileClients, ATricklingClientIsLetGoWithinTheDeadline) {
  std::mutex mu;
  ForEachRowAtOnce([&](const Row& row, Live& l) {
    const size_t before = SinkConnections(l);
    RawConn c(l.port);
    ASSERT_TRUE(c.Connected()) << row.name;
    const auto start = Clock::now();
    bool gone = false;
    // The genuine client's own first bytes, one a second: every byte is plausible.
    for (size_t i = 0; i < l.capture.size() && !gone; ++i) {
      if (!c.Send(Bytes{l.capture[i]})) {
        gone = true;
        break;
      }
      const auto next = start + std::chrono::seconds(i + 1);
      while (!gone && Clock::now() < next) {
        gone = c.ReadUntilClosed(100ms) || SinkConnections(l) > before;
      }
      if (Clock::now() - start > row.deadline + kSlack) break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::lock_guard lk(mu);
    std::printf("trickling %s: let go after %lld ms\n", row.name.c_str(),
                static_cast<long long>(took.count()));
    EXPECT_TRUE(gone) << row.name << ": still held after " << took.count() << " ms of trickling";
    EXPECT_LE(took, row.deadline + kSlack) << row.name;
  });
}

TEST_F(HostileClients, AReplayedGenuineHandshakeIsRefusedWhereTheProtocolRefusesIt) {
  std::mutex mu;
  ForEachRowAtOnce([&](const Row& row, Live& l) {
    const size_t heads = l.origin->Heads().size();
    RawConn c(l.port);
    ASSERT_TRUE(c.Connected()) << row.name;
    ASSERT_TRUE(c.Send(l.capture)) << row.name;
    // A served replay reaches the origin at once; a refused one is let go by the deadline.
    const auto end = Clock::now() + row.deadline + kSlack;
    bool reached = false;
    while (!reached && Clock::now() < end) {
      if (c.ReadUntilClosed(100ms)) break;
      reached = l.origin->Heads().size() > heads;
    }
    reached = l.origin->Heads().size() > heads;
    std::lock_guard lk(mu);
    EXPECT_EQ(reached, row.replay == Replay::kAccepted)
        << row.name << (reached ? ": the replay reached the origin" : ": the replay was refused");
  });
}

TEST_F(HostileClients, AGenuineClientConnectsDuringAHalfOpenFlood) {
  const int n = FloodSize();
  ASSERT_GE(n, 1000) << "too few file descriptors for a flood";
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    auto& l = live_[row.name];
    // Every flood connection sends the first byte of a handshake and nothing more.
    std::vector<int> flood;
    flood.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      int fd = DialLoopback(l.port);
      if (fd < 0) break;
      (void)SendAll(fd, l.capture.data(), 1);
      flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), static_cast<size_t>(n));
    const auto start = Clock::now();
    const std::string got = Genuine(l);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_NE(got.find("X-Origin: yes"), std::string::npos) << got;
    std::printf("flood %s: %zu half-open, the genuine client through in %lld ms\n",
                row.name.c_str(), flood.size(), static_cast<long long>(took.count()));
    EXPECT_LT(took, 10s) << "the genuine client took " << took.count() << " ms";
    for (int fd : flood) ::close(fd);
  }
}

TEST_F(HostileClients, TheFallbackGetsEveryByteOfAProbe) {
  Bytes hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  for (int i = 0; i < 2000; ++i) hello.push_back(static_cast<uint8_t>(i * 37 + 11));
  Bytes trickle;
  for (int i = 0; i < 200; ++i) trickle.push_back(static_cast<uint8_t>(i * 53 + 1));
  for (const auto& row : Rows()) {
    if (!row.fallback) continue;
    auto& l = live_[row.name];
    for (const bool by_byte : {false, true}) {
      SCOPED_TRACE(row.name + (by_byte ? ": a byte at a time" : ": a client hello and more at once"));
      const Bytes& probe = by_byte ? trickle : hello;
      const size_t before = l.sink->Done().size();
      RawConn c(l.port);
      ASSERT_TRUE(c.Connected());
      if (by_byte) {
        for (uint8_t b : probe) {
          ASSERT_TRUE(c.Send(Bytes{b}));
          std::this_thread::sleep_for(2ms);
        }
      } else {
        ASSERT_TRUE(c.Send(probe));
      }
      c.ShutdownWrite();
      c.ReadUntilClosed(row.deadline + kSlack);
      // Other strangers' relays may end meanwhile: the probe's is the one as long as it.
      Bytes got;
      for (auto end = Clock::now() + row.deadline + kSlack; Clock::now() < end && got.empty();) {
        auto done = l.sink->Done();
        for (size_t i = before; i < done.size(); ++i) {
          if (done[i].size() >= probe.size()) got = done[i];
        }
        if (got.empty()) std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(got.size(), probe.size());
      EXPECT_TRUE(got == probe);
    }
  }
}

}  // namespace
}  // namespace velora::e2e::hostile
