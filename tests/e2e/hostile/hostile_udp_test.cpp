// The datagram server inbounds of one profile inside the real core (Hysteria2, TUIC and ShadowQUIC
// over QUIC; VMess over mKCP; Shadowsocks over kcptun), each against the same hostile clients: a
// genuine client of the core's own outbound (through a tap that captures its datagrams), random
// and truncated datagrams, the replay of the capture, a first flight that never goes on, and a
// flood of first flights from thousands of source ports while a genuine client connects, with the
// core's resident memory before, under and after it. What each inbound must do is in one table.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <random>
#include <thread>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/hostile/hostile_e2e.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/protection.h"

namespace velora::e2e::hostile {
namespace {

using listen::Shell;
using namespace std::chrono_literals;

constexpr const char* kUUID = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

enum class Wire { kQuic, kKcp };
enum class Replay { kRefused, kAccepted };

struct Row {
  std::string name;
  // The listener's and the proxy's settings (the names, addresses and ports are added; "{SINK}"
  // stands for the port of the row's datagram fallback site).
  std::string listener, proxy;
  Wire wire;
  // Within how long the state of a first flight that never goes on is let go.
  std::chrono::seconds deadline;
  Replay replay;
  // Known faults of a layer this suite does not own, by a word of the test's name ("" for every
  // test): the row's test is skipped with the reason ("FloodMemory": the flood's memory bound).
  std::map<std::string, std::string> skip = {};
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // QUIC lets a handshake that has not completed go at its deadline (10 s), keeps at most
      // 1,024 of them (a new one pushes out the oldest) and nothing for an Initial that opens no
      // packet.
      {"hysteria2",
       "type: hysteria2, certificate: cert.pem, private-key: key.pem, users: {h: hostile-hy}",
       "type: hysteria2, password: hostile-hy, sni: localhost, skip-cert-verify: true",
       Wire::kQuic, 10s, Replay::kRefused},
      {"tuic",
       std::string("type: tuic, certificate: cert.pem, private-key: key.pem, users: {") + kUUID +
           ": hostile-tu}",
       std::string("type: tuic, uuid: ") + kUUID +
           ", password: hostile-tu, sni: localhost, skip-cert-verify: true",
       Wire::kQuic, 10s, Replay::kRefused},
      {"shadowquic",
       "type: shadowquic, users: [{username: s, password: hostile-sq}], jls-upstream: {addr: "
       "'127.0.0.1:{SINK}'}",
       "type: shadowquic, username: s, password: hostile-sq, sni: localhost",
       Wire::kQuic, 10s, Replay::kRefused},
      // VMess over mKCP: the VMess header's replay record refuses the replayed request.
      {"mkcp",
       std::string("type: vmess, users: [{username: v, uuid: ") + kUUID +
           "}], mkcp-config: {enable: true}",
       std::string("type: vmess, uuid: ") + kUUID +
           ", alterId: 0, cipher: auto, network: mkcp, mkcp-opts: {}",
       Wire::kKcp, 10s, Replay::kRefused},
      // Shadowsocks AEAD over kcptun: no replay window in either protocol, so every replayed
      // first flight is served; the kcptun server bounds the sessions that went no further.
      {"kcptun",
       "type: shadowsocks, cipher: aes-128-gcm, password: hostile-kt, kcp-tun: {enable: true, "
       "key: hostile-kk}",
       "type: ss, cipher: aes-128-gcm, password: hostile-kt, plugin: kcptun, plugin-opts: {key: "
       "hostile-kk}",
       Wire::kKcp, 30s, Replay::kAccepted},
  };
  return rows;
}

// Each row's proxies: 0 goes through the tap (its first datagrams are the capture), the others
// straight to the listener, one per test that needs a client of its own.
constexpr int kProxies = 4;
enum Proxy { kCaptured = 0, kAfterJunk = 1, kDuringFlood = 2, kAfterFlood = 3 };

std::string SkipReason(const Row& row) {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (const auto& [name, why] : row.skip) {
    if (name.empty() || test.find(name) != std::string::npos) return why;
  }
  return "";
}

class HostileDatagrams : public ::testing::Test {
 protected:
  struct Live {
    int port = 0;
    std::unique_ptr<UdpTap> tap;
    std::vector<std::unique_ptr<listen::Origin>> origins;
    std::unique_ptr<UdpSink> sink;  // the datagram fallback site of a row that has one
    std::vector<Bytes> capture;     // the genuine client's datagrams of one session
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
      l.port = FreePort(Listen::kTcpAndUdp);
      l.tap = std::make_unique<UdpTap>(l.port);
      std::string entry = row.listener;
      if (auto at = entry.find("{SINK}"); at != std::string::npos) {
        l.sink = std::make_unique<UdpSink>();
        entry.replace(at, 6, std::to_string(l.sink->Port()));
      }
      listeners += "  - {name: " + row.name +
                   "-in, listen: 127.0.0.1, port: " + std::to_string(l.port) + ", " + entry + "}\n";
      rules += "  - IN-NAME," + row.name + "-in,DIRECT\n";
      for (int i = 0; i < kProxies; ++i) {
        l.origins.push_back(std::make_unique<listen::Origin>(*workers_));
        const std::string name = row.name + "-" + std::to_string(i);
        const int server = i == kCaptured ? l.tap->Port() : l.port;
        proxies += "  - {name: " + name + ", server: 127.0.0.1, port: " + std::to_string(server) +
                   ", " + row.proxy + "}\n";
        rules += "  - DST-PORT," + std::to_string(l.origins.back()->Port()) + "," + name + "\n";
      }
    }
    rules += "  - MATCH,DIRECT\n";
    WriteFile(*home_ / "config.yaml",
              "log-level: warning\nmode: rule\nmixed-port: " + std::to_string(mixed_) + "\n" +
                  listeners + proxies + rules);
    core_ = std::make_unique<testing::CoreDriver>();
    const std::string started = core_->StartHome(home_->path.string());
    ASSERT_EQ(started, "");
    // One genuine exchange per inbound; its datagrams are the capture the other clients reuse.
    for (const auto& row : Rows()) {
      auto& l = live_[row.name];
      const std::string got = Genuine(l, kCaptured);
      ASSERT_NE(got.find("X-Origin: yes"), std::string::npos) << row.name << ": " << got;
      auto caps = l.tap->Captured();
      ASSERT_FALSE(caps.empty()) << row.name;
      ASSERT_FALSE(caps.front().empty()) << row.name;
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

  static std::string Genuine(const Live& l, int proxy) {
    return Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed_) +
                 " http://127.0.0.1:" + std::to_string(l.origins[proxy]->Port()) + "/ok -D - 2>&1")
        .out;
  }

  // Runs f for every row not skipped for this test at once, each on a thread of its own.
  template <class F>
  static void ForEachRowAtOnce(F f) {
    std::vector<std::future<void>> running;
    for (const auto& row : Rows()) {
      if (const std::string why = SkipReason(row); !why.empty()) {
        std::printf("%s: skipped: %s\n", row.name.c_str(), why.c_str());
        continue;
      }
      running.push_back(std::async(std::launch::async, [&f, &row] { f(row, live_[row.name]); }));
    }
    for (auto& r : running) r.get();
  }

  static inline std::unique_ptr<TempDir> home_;
  static inline std::unique_ptr<orvane::runtime::WorkerPool> workers_;
  static inline std::unique_ptr<testing::CoreDriver> core_;
  static inline std::map<std::string, Live> live_;
  static inline int mixed_ = 0;
};

// A QUIC varint at d[*at], moved past; nullopt when the datagram ends first.
std::optional<uint64_t> Varint(const Bytes& d, size_t* at) {
  if (*at >= d.size()) return std::nullopt;
  const size_t n = size_t{1} << (d[*at] >> 6);
  if (*at + n > d.size()) return std::nullopt;
  uint64_t v = d[*at] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | d[*at + i];
  *at += n;
  return v;
}

// The client's first Initial of a capture sent to another destination connection ID of the same
// length: opened under the Initial keys of its own ID and sealed again under those of dcid, the
// rest of the datagram kept. To the server it is a new client with the same hello. Empty when the
// datagram is no Initial.
Bytes Rekeyed(const Bytes& datagram, const Bytes& dcid) {
  namespace protect = orvane::transport::quic::protect;
  if (datagram.size() < 7 || (datagram[0] & 0xf0) != 0xc0) return {};
  const uint32_t version = uint32_t{datagram[1]} << 24 | uint32_t{datagram[2]} << 16 |
                           uint32_t{datagram[3]} << 8 | datagram[4];
  size_t at = 5;
  const size_t dlen = datagram[at++];
  if (dlen != dcid.size() || at + dlen >= datagram.size()) return {};
  const Bytes old_dcid(datagram.begin() + 6, datagram.begin() + 6 + static_cast<long>(dlen));
  at += dlen;
  at += 1 + datagram[at];
  auto token = Varint(datagram, &at);
  if (!token) return {};
  at += *token;
  auto length = Varint(datagram, &at);
  if (!length || at + *length > datagram.size()) return {};
  const size_t pn_offset = at, end = at + *length;
  auto keys_for = [&](const Bytes& id) -> std::unique_ptr<protect::Protector> {
    auto secrets = protect::DeriveInitialSecrets(version, id);
    if (!secrets) return nullptr;
    auto keys = protect::DeriveKeys(version, protect::CipherSuite::kAes128Gcm, secrets->client);
    if (!keys) return nullptr;
    auto p = protect::Protector::New(protect::CipherSuite::kAes128Gcm, *keys);
    return p ? std::move(*p) : nullptr;
  };
  auto opener = keys_for(old_dcid), sealer = keys_for(dcid);
  if (!opener || !sealer) return {};
  Bytes packet(datagram.begin(), datagram.begin() + static_cast<long>(end));
  auto opened = opener->Open(packet, pn_offset, -1);
  if (!opened) return {};
  const size_t pn_len = (packet[0] & 0x03) + 1;
  std::copy(dcid.begin(), dcid.end(), packet.begin() + 6);
  auto sealed = sealer->Seal(packet, pn_offset, pn_offset + pn_len,
                             end - pn_offset - pn_len - protect::kTagLength, opened->pn);
  if (!sealed) return {};
  packet.insert(packet.end(), datagram.begin() + static_cast<long>(end), datagram.end());
  return packet;
}

// The slack over a deadline on a loaded machine.
constexpr auto kSlack = 3s;

// QUIC's limit for a server that has not seen its client's address answer: three bytes out for
// every byte in.
constexpr size_t kAmplification = 3;

Bytes Random(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A genuine first datagram as a new client would send it: a QUIC Initial under a random
// connection ID; KCP's as captured.
Bytes FreshFirst(const Row& row, const Bytes& first, std::mt19937& rng) {
  if (row.wire != Wire::kQuic) return first;
  return Rekeyed(first, Random(rng, first.size() > 5 ? first[5] : 0));
}

TEST_F(HostileDatagrams, RandomAndTruncatedDatagramsGetNoAmplifiedAnswerAndHarmNoClient) {
  std::mutex mu;
  ForEachRowAtOnce([&](const Row& row, Live& l) {
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<UdpPeer>> peers;
    size_t sent = 0;
    auto send = [&](const Bytes& d) {
      peers.push_back(std::make_unique<UdpPeer>(l.port));
      if (peers.back()->Send(d)) sent += d.size();
    };
    // Noise of every size a path carries, each from a port of its own.
    for (int i = 0; i < 300; ++i) send(Random(rng, 1 + rng() % 1472));
    // A long header of this stack's version with a random rest, in a first-flight size.
    for (int i = 0; i < 50; ++i) {
      Bytes d = Random(rng, 1200);
      d[0] = 0xc0 | (d[0] & 0x0f);
      d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
      send(d);
    }
    // The genuine first datagram cut short at every length class, and whole with one bit flipped
    // (at the start, in the middle and at the end).
    const Bytes first = FreshFirst(row, l.capture.front(), rng);
    for (size_t n : {size_t{1}, size_t{4}, size_t{24}, size_t{64}, first.size() / 2,
                     first.size() - 16, first.size() - 1}) {
      if (n > 0 && n < first.size()) send(Bytes(first.begin(), first.begin() + n));
    }
    for (size_t at : {size_t{0}, first.size() / 2, first.size() - 1}) {
      Bytes d = first;
      d[at] ^= 0x01;
      send(d);
    }
    // Every answer counts: those that come while the server takes the junk, and those still
    // queued once it has served two genuine clients after it.
    size_t answered = 0, datagrams = 0;
    const auto settle = Clock::now() + 2s;
    while (Clock::now() < settle) {
      bool any = false;
      for (auto& p : peers) {
        const Bytes d = p->Recv(0ms);
        if (d.empty()) continue;
        any = true;
        answered += d.size();
        ++datagrams;
      }
      if (!any) std::this_thread::sleep_for(50ms);
    }
    // The core still serves a client it already had and a new one.
    const std::string again = Genuine(l, kCaptured), fresh = Genuine(l, kAfterJunk);
    for (auto& p : peers) answered += p->Drain(&datagrams);
    std::lock_guard lk(mu);
    std::printf("junk %s: %zu datagrams, %zu bytes in; %zu datagrams, %zu bytes answered\n",
                row.name.c_str(), peers.size(), sent, datagrams, answered);
    EXPECT_LE(answered, kAmplification * sent) << row.name;
    EXPECT_NE(again.find("X-Origin: yes"), std::string::npos) << row.name << ": " << again;
    EXPECT_NE(fresh.find("X-Origin: yes"), std::string::npos) << row.name << ": " << fresh;
  });
}

TEST_F(HostileDatagrams, AReplayedCaptureIsRefusedWhereTheProtocolRefusesIt) {
  std::mutex mu;
  ForEachRowAtOnce([&](const Row& row, Live& l) {
    const size_t heads = l.origins[kCaptured]->Heads().size();
    UdpPeer p(l.port);
    ASSERT_TRUE(p.Ok());
    size_t sent = 0, answered = 0;
    for (const auto& d : l.capture) {
      if (p.Send(d)) sent += d.size();
      answered += p.Recv(2ms).size();
    }
    // A served replay reaches the origin at once; a refused one never does.
    const auto end = Clock::now() + 5s;
    bool reached = false;
    while (!reached && Clock::now() < end) {
      answered += p.Recv(100ms).size();
      reached = l.origins[kCaptured]->Heads().size() > heads;
    }
    answered += p.Drain();
    std::lock_guard lk(mu);
    std::printf("replay %s: %zu datagrams, %zu bytes in, %zu bytes answered, %s\n",
                row.name.c_str(), l.capture.size(), sent, answered, reached ? "served" : "refused");
    EXPECT_EQ(reached, row.replay == Replay::kAccepted)
        << row.name << (reached ? ": the replay reached the origin" : ": the replay was refused");
  });
}

// The server's connection ID of a QUIC long-header answer (its source connection ID).
Bytes ServerConnectionId(const Bytes& d) {
  if (d.size() < 7 || !(d[0] & 0x80)) return {};
  size_t at = 5;
  const size_t dcid = d[at++];
  at += dcid;
  if (at >= d.size()) return {};
  const size_t scid = d[at++];
  if (at + scid > d.size()) return {};
  return Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + scid));
}

// Probes a QUIC server's connection ID with short-header packets until they get a stateless
// reset: while the server keeps the connection it cannot open them and drops them; once the
// connection is gone, the ID is unknown and answered with a reset. Whether it came within limit
// of start, and when.
bool ResetWithin(UdpPeer& p, const Bytes& id, Clock::time_point start,
                 std::chrono::milliseconds limit, Clock::time_point* at) {
  std::mt19937 rng(static_cast<unsigned>(id.empty() ? 0 : id[0]));
  while (Clock::now() - start < limit) {
    Bytes probe = Random(rng, 1 + id.size() + 40);
    probe[0] = 0x40 | (probe[0] & 0x3f);
    std::copy(id.begin(), id.end(), probe.begin() + 1);
    (void)p.Send(probe);
    const auto next = Clock::now() + 250ms;
    while (Clock::now() < next) {
      Bytes got =
          p.Recv(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
      // A long header is the server's own flight once more; a short one that is no packet of
      // ours is the reset.
      if (!got.empty() && !(got[0] & 0x80)) {
        *at = Clock::now();
        return true;
      }
    }
  }
  *at = Clock::now();
  return false;
}

// A first-flight-sized Initial of QUIC version 1 to dcid whose protected part is noise: the
// server cannot open it.
Bytes NoiseInitial(std::mt19937& rng, const Bytes& dcid) {
  Bytes d = {0xc3, 0, 0, 0, 1, static_cast<uint8_t>(dcid.size())};
  d.insert(d.end(), dcid.begin(), dcid.end());
  d.push_back(8);
  const Bytes scid = Random(rng, 8);
  d.insert(d.end(), scid.begin(), scid.end());
  d.push_back(0);  // no token
  const size_t rest = 1200 - d.size() - 2;
  d.push_back(static_cast<uint8_t>(0x40 | rest >> 8));
  d.push_back(static_cast<uint8_t>(rest & 0xff));
  const Bytes noise = Random(rng, rest);
  d.insert(d.end(), noise.begin(), noise.end());
  return d;
}

TEST_F(HostileDatagrams, AFirstFlightThatNeverGoesOnIsLetGoWithinTheDeadline) {
  std::mutex mu;
  ForEachRowAtOnce([&](const Row& row, Live& l) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(row.deadline + kSlack);
    UdpPeer p(l.port);
    ASSERT_TRUE(p.Ok());
    std::mt19937 rng(11);
    const Bytes hello = FreshFirst(row, l.capture.front(), rng);
    ASSERT_FALSE(hello.empty()) << row.name << ": the capture starts with no Initial";
    const auto start = Clock::now();
    ASSERT_TRUE(p.Send(hello));
    Bytes first = p.Recv(5s);
    ASSERT_FALSE(first.empty()) << row.name << ": no answer to a genuine first datagram";
    bool gone = false;
    auto last = Clock::now();
    if (row.wire == Wire::kQuic) {
      const Bytes id = ServerConnectionId(first);
      ASSERT_FALSE(id.empty()) << row.name;
      gone = ResetWithin(p, id, start, limit, &last);
    } else {
      // KCP has no word for "gone": the server keeps answering (acknowledging, probing) while it
      // holds the session, and falls silent when it has let go.
      constexpr auto kQuiet = 12s;
      while (Clock::now() - start < limit + kQuiet) {
        if (!p.Recv(100ms).empty()) last = Clock::now();
        if (Clock::now() - last >= kQuiet) {
          gone = true;
          break;
        }
      }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last - start);
    std::lock_guard lk(mu);
    std::printf("half-open %s: let go after %lld ms\n", row.name.c_str(),
                static_cast<long long>(took.count()));
    EXPECT_TRUE(gone) << row.name << ": still held after " << took.count() << " ms";
    EXPECT_LE(took, limit) << row.name;
  });
}

TEST_F(HostileDatagrams, AnInitialThatCannotBeOpenedIsLetGoWithinTheDeadline) {
  std::mutex mu;
  int ran = 0;
  ForEachRowAtOnce([&](const Row& row, Live& l) {
    if (row.wire != Wire::kQuic) return;
    {
      std::lock_guard lk(mu);
      ++ran;
    }
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(row.deadline + kSlack);
    std::mt19937 rng(17);
    UdpPeer p(l.port);
    ASSERT_TRUE(p.Ok());
    const Bytes dcid = Random(rng, 8);
    const auto start = Clock::now();
    ASSERT_TRUE(p.Send(NoiseInitial(rng, dcid)));
    Clock::time_point at;
    const bool gone = ResetWithin(p, dcid, start, limit, &at);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(at - start);
    std::lock_guard lk(mu);
    std::printf("noise Initial %s: %s after %lld ms\n", row.name.c_str(),
                gone ? "let go" : "still held", static_cast<long long>(took.count()));
    EXPECT_TRUE(gone) << row.name << ": still held after " << took.count() << " ms";
  });
  if (ran == 0) GTEST_SKIP() << "every QUIC row has a known fault here";
}

int FloodSize() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return static_cast<int>(std::min<rlim_t>(5000, r.rlim_cur > 2000 ? r.rlim_cur - 2000 : 0));
}

// Samples a process's resident memory until stopped; the largest value seen.
class RssPeak {
 public:
  explicit RssPeak(int pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), RssKiB(pid_));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max(peak_.load(), RssKiB(pid_));
  }
  ~RssPeak() { Stop(); }

 private:
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Once the first round is out the flood goes on steadily, a pause after every second first
// flight: some 2,000 a second, which a server can take in without dropping its socket's queue,
// so that what keeps a genuine client out is the server's own policy.
constexpr auto kFloodPause = 1ms;

// Memory the flood may cost at its peak, whatever its length, and what may stay once its state is
// let go.
constexpr long kPeakKiB = 128 * 1024;
constexpr long kAfterKiB = 64 * 1024;

class HostileDatagramFlood : public HostileDatagrams,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileDatagramFlood, AGenuineClientGetsThroughAFloodOfFirstFlights) {
  const Row* found = nullptr;
  for (const auto& r : Rows()) {
    if (r.name == GetParam()) found = &r;
  }
  ASSERT_NE(found, nullptr);
  const Row& row = *found;
  // A known fault of the flood's memory: the genuine client is checked, the memory reported and
  // the test skipped with the fault when the bound does not hold.
  const auto known = row.skip.find("FloodMemory");
  const std::string memory_fault = known == row.skip.end() ? "" : known->second;
  auto& l = live_[row.name];
  const int n = FloodSize();
  ASSERT_GE(n, 1000) << "too few file descriptors for a flood";
  const int pid = core_->pid();
  const long before = RssKiB(pid);
  RssPeak peak(pid);
  // Every flooding socket sends a genuine first datagram once (for QUIC under a connection ID of
  // its own), from a port of its own; the
  // flood keeps going (each socket closed and opened again on a new port) until the genuine
  // client is through.
  std::atomic<bool> stop{false};
  std::atomic<size_t> flights{0};
  std::atomic<bool> round_done{false};
  Clock::duration first_round{};
  std::thread flood([&] {
    std::mt19937 rng(13);
    std::vector<std::unique_ptr<UdpPeer>> socks(static_cast<size_t>(n));
    const auto start = Clock::now();
    for (auto& s : socks) {
      s = std::make_unique<UdpPeer>(l.port);
      if (s->Send(FreshFirst(row, l.capture.front(), rng))) ++flights;
    }
    first_round = Clock::now() - start;
    round_done = true;
    for (size_t i = 0; !stop; i = (i + 1) % socks.size()) {
      socks[i] = std::make_unique<UdpPeer>(l.port);
      if (socks[i]->Send(FreshFirst(row, l.capture.front(), rng))) ++flights;
      if (i % 2 == 0) std::this_thread::sleep_for(kFloodPause);
    }
  });
  // The genuine client starts once the first round is out.
  while (!round_done) std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  const std::string got = Genuine(l, kDuringFlood);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  stop = true;
  flood.join();
  const long under = peak.Stop();
  // Once the flood's state is let go, the memory goes back (the core hands the allocator's free
  // pages back when asked).
  long after = RssKiB(pid);
  const auto end = Clock::now() + row.deadline + kSlack + 5s;
  while (after - before > kAfterKiB && Clock::now() < end) {
    std::this_thread::sleep_for(500ms);
    core_->Invoke("forceGc");
    after = RssKiB(pid);
  }
  const std::string later = Genuine(l, kAfterFlood);
  std::printf(
      "flood %s: %zu first flights (first %d in %lld ms), the genuine client through in %lld ms; "
      "RSS %ld KiB before, %ld peak, %ld after\n",
      row.name.c_str(), flights.load(), n,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(first_round).count()),
      static_cast<long long>(took.count()), before, under, after);
  EXPECT_NE(got.find("X-Origin: yes"), std::string::npos) << got;
  EXPECT_LT(took, 5s) << "the genuine client took " << took.count() << " ms";
  EXPECT_NE(later.find("X-Origin: yes"), std::string::npos) << later;
  const bool bounded = under - before <= kPeakKiB && after - before <= kAfterKiB;
  if (!bounded && !memory_fault.empty() && !HasFailure()) {
    GTEST_SKIP() << memory_fault << " (this run: +" << (under - before) / 1024
                 << " MiB at the peak, +" << (after - before) / 1024 << " MiB after)";
  }
  EXPECT_LE(under - before, kPeakKiB);
  EXPECT_LE(after - before, kAfterKiB);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileDatagramFlood,
                         ::testing::Values("hysteria2", "tuic", "shadowquic", "mkcp", "kcptun"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velora::e2e::hostile
