// The stream server inbounds of one profile inside the real core, camouflage layers (ShadowTLS,
// restls, JLS, TLSMirror, REALITY) in front of a real TLS site and VLESS with Vision and over
// XHTTP among them, each against the same hostile clients:
// a genuine client of the core's own outbound (through a tap that captures its bytes), the replay
// of that capture, a silent client, a client that trickles the captured bytes one a second, a
// flood of half-open handshakes while a genuine client connects, and, where the inbound has a
// fallback or a site, probes that it must receive byte for byte. What each inbound must do is in
// one table.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/hostile/hostile_e2e.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e::hostile {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kUUID = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";
constexpr const char* kMirrorKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// An X25519 pair of the REALITY rows (unpadded base64url).
constexpr const char* kRealityPrivate = "kMavOT79sX7pbqg6Q9srkgQZbvrqNbRpaCjizpUZzms";
constexpr const char* kRealityPublic = "QojFCczD5yBBX-fhvw8D-h_wXUwXe-2nOa9ahK2-BDU";

enum class Replay { kRefused, kAccepted };
// Where a stranger goes: closed; to the fallback, whatever it sent; to the real TLS site a
// camouflage layer poses as, checked with client hellos the layer can read (ShadowTLS closes a
// connection whose first record is no such hello, as its protocol says; the others pass noise on
// too, and the TLS site itself ends such a connection before it has all of it).
enum class Fallback { kNone, kEveryByte, kTlsHello };

struct Row {
  std::string name;
  // The listener's and the proxy's settings (the names, addresses and ports are added; "{SINK}"
  // stands for the port of the row's fallback site, "{SITE}" for that of the real TLS site the
  // row's camouflage layer poses as, through a tap that keeps what it is sent).
  std::string listener, proxy;
  // Within how long a client that has not completed its handshake is let go (closed, or handed to
  // the fallback).
  std::chrono::seconds deadline;
  Replay replay;
  Fallback fallback;
  // The half-open flood's size when not the full one (0): a layer that opens a connection to its
  // site for every stranger costs two descriptors per stranger.
  int flood = 0;
};

// TLSMirror mirrors every connection to its site from the first byte on: each half-open stranger
// holds two of the core's descriptors and a connection of the site, whose test server spends two
// threads on each, so its flood is one that the core's 20,000 descriptors and the test site
// carry.
constexpr int kSiteFlood = 2000;

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Shadowsocks AEAD and Snell keep no record of the salts they have seen: a capture
      // replayed within its life is served again (their protocols have no replay window).
      {"ss", "type: shadowsocks, cipher: aes-128-gcm, password: hostile-ss",
       "type: ss, cipher: aes-128-gcm, password: hostile-ss", 10s, Replay::kAccepted,
       Fallback::kNone},
      {"ss2022",
       "type: shadowsocks, cipher: 2022-blake3-aes-128-gcm, password: dGhpcyBpcyAxNiBieXRlcw==",
       "type: ss, cipher: 2022-blake3-aes-128-gcm, password: dGhpcyBpcyAxNiBieXRlcw==", 10s,
       Replay::kRefused, Fallback::kNone},
      // Nor does mieru keep one over its TCP sessions.
      {"mieru", "type: mieru, transport: TCP, users: {m: hostile-mi}",
       "type: mieru, transport: TCP, username: m, password: hostile-mi", 10s, Replay::kAccepted,
       Fallback::kNone},
      {"vmess", std::string("type: vmess, users: [{username: v, uuid: ") + kUUID + "}]",
       std::string("type: vmess, uuid: ") + kUUID + ", alterId: 0, cipher: auto", 10s,
       Replay::kRefused, Fallback::kNone},
      // Plain VLESS has no replay protection of its own: it is meant to run inside TLS/REALITY.
      {"vless",
       std::string("type: vless, allow-insecure: true, users: [{username: l, uuid: ") + kUUID +
           "}]",
       std::string("type: vless, uuid: ") + kUUID, 10s, Replay::kAccepted, Fallback::kNone},
      {"trojan",
       "type: trojan, certificate: cert.pem, private-key: key.pem, users: [{username: t, password: "
       "hostile-tj}]",
       "type: trojan, password: hostile-tj, skip-cert-verify: true", 10s, Replay::kRefused,
       Fallback::kNone},
      {"anytls",
       "type: anytls, certificate: cert.pem, private-key: key.pem, users: {a: hostile-at}",
       "type: anytls, password: hostile-at, skip-cert-verify: true", 10s, Replay::kRefused,
       Fallback::kNone},
      {"snell", "type: snell, psk: hostile-sn, version: 4",
       "type: snell, psk: hostile-sn, version: 4", 10s, Replay::kAccepted, Fallback::kNone},
      {"trusttunnel",
       "type: trusttunnel, certificate: cert.pem, private-key: key.pem, users: [{username: u, "
       "password: hostile-tt}]",
       "type: trusttunnel, username: u, password: hostile-tt, sni: localhost, skip-cert-verify: "
       "true",
       10s, Replay::kRefused, Fallback::kNone},
      // VMess carried by mekya: HTTP over TLS.
      {"mekya",
       std::string("type: vmess, certificate: cert.pem, private-key: key.pem, users: [{username: "
                   "m, uuid: ") +
           kUUID + "}], mekya-config: {enable: true, max-write-duration-ms: 2000}",
       std::string("type: vmess, uuid: ") + kUUID +
           ", alterId: 0, cipher: auto, tls: true, skip-cert-verify: true, alpn: [h2], network: "
           "mekya, mekya-opts: {polling-interval-initial: 50, max-write-delay: 2}",
       10s, Replay::kRefused, Fallback::kNone},
      {"sudoku",
       "type: sudoku, key: hostile-sd, handshake-timeout: 5, fallback: '127.0.0.1:{SINK}'",
       "type: sudoku, key: hostile-sd", 5s, Replay::kRefused, Fallback::kEveryByte},
      {"sudoku-unmasked",
       "type: sudoku, key: hostile-su, disable-http-mask: true, fallback: '127.0.0.1:{SINK}'",
       "type: sudoku, key: hostile-su, http-mask: false", 5s, Replay::kRefused,
       Fallback::kEveryByte},
      // Camouflage layers in front of their inbounds: each poses as the real TLS site, which gets
      // the strangers.
      {"shadowtls",
       "type: shadowsocks, cipher: aes-128-gcm, password: hostile-st, shadow-tls: {enable: true, "
       "version: 3, users: [{name: s, password: hostile-stls}], handshake: {dest: "
       "'127.0.0.1:{SITE}', proxy: DIRECT}}",
       "type: ss, cipher: aes-128-gcm, password: hostile-st, plugin: shadow-tls, plugin-opts: "
       "{host: localhost, password: hostile-stls, version: 3, skip-cert-verify: true}",
       10s, Replay::kRefused, Fallback::kTlsHello},
      {"restls",
       "type: shadowsocks, cipher: aes-128-gcm, password: hostile-rs, res-tls: {enable: true, "
       "password: hostile-rst, dest: '127.0.0.1:{SITE}', restls-script: "
       "'300?100<1,400~100<2,200~50', min-record-len: 64}",
       "type: ss, cipher: aes-128-gcm, password: hostile-rs, plugin: restls, client-fingerprint: "
       "firefox, plugin-opts: {host: localhost, password: hostile-rst, version-hint: tls13, "
       "skip-cert-verify: true}",
       10s, Replay::kRefused, Fallback::kTlsHello},
      {"jls",
       "type: shadowsocks, cipher: aes-128-gcm, password: hostile-jl, jls-config: {enable: true, "
       "users: [{username: j, password: hostile-jls}], sni: localhost, dest: '127.0.0.1:{SITE}'}",
       "type: ss, cipher: aes-128-gcm, password: hostile-jl, plugin: jls, plugin-opts: {host: "
       "localhost, username: j, password: hostile-jls}",
       10s, Replay::kRefused, Fallback::kTlsHello},
      // TLSMirror mirrors every connection to its site from the start: a stranger is the site's at
      // once.
      {"tlsmirror",
       std::string("type: vmess, users: [{username: m, uuid: ") + kUUID +
           "}], tlsmirror-config: {primary-key: '" + kMirrorKey + "', dest: '127.0.0.1:{SITE}'}",
       std::string("type: vmess, uuid: ") + kUUID +
           ", alterId: 0, cipher: auto, tls: true, servername: localhost, skip-cert-verify: true, "
           "tlsmirror-opts: {primary-key: '" +
           kMirrorKey + "'}",
       0s, Replay::kRefused, Fallback::kTlsHello, kSiteFlood},
      {"reality",
       std::string("type: vless, users: [{username: r, uuid: ") + kUUID +
           "}], reality-config: {dest: '127.0.0.1:{SITE}', private-key: " + kRealityPrivate +
           ", short-id: ['0123abcd'], server-names: [localhost]}",
       std::string("type: vless, uuid: ") + kUUID +
           ", tls: true, servername: localhost, client-fingerprint: chrome, reality-opts: "
           "{public-key: " +
           kRealityPublic + ", short-id: 0123abcd}",
       10s, Replay::kRefused, Fallback::kTlsHello},
      // VLESS with the Vision flow and VLESS over XHTTP, both in certificate TLS.
      {"vision",
       std::string("type: vless, certificate: cert.pem, private-key: key.pem, users: [{username: "
                   "v, uuid: ") +
           kUUID + ", flow: xtls-rprx-vision}]",
       std::string("type: vless, uuid: ") + kUUID +
           ", flow: xtls-rprx-vision, tls: true, servername: localhost, skip-cert-verify: true",
       10s, Replay::kRefused, Fallback::kNone},
      {"xhttp",
       std::string("type: vless, certificate: cert.pem, private-key: key.pem, users: [{username: "
                   "x, uuid: ") +
           kUUID + "}], xhttp-config: {path: /vx}",
       std::string("type: vless, uuid: ") + kUUID +
           ", tls: true, servername: localhost, skip-cert-verify: true, alpn: [h2], network: "
           "xhttp, xhttp-opts: {path: /vx}",
       10s, Replay::kRefused, Fallback::kNone},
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
    std::unique_ptr<Tap> site;       // the real site of a camouflage row, through a tap
    Bytes capture;                   // the genuine client's bytes of one connection
  };

  static void SetUpTestSuite() {
    if (!HaveProgram("curl") || !HaveProgram("nginx") || !HaveProgram("openssl")) return;
    home_ = std::make_unique<TempDir>();
    site_dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(MakeCerts(*site_dir_));
    std::filesystem::create_directories(site_dir_->path / "www");
    WriteFile(*site_dir_ / "www/index.html", "the site the camouflage layers pose as\n");
    int site_port = 0;
    // The site takes as many connections as a flood brings (a camouflage layer may hand it every
    // one).
    (void)FloodSize();
    site_ = std::make_unique<Child>(StartPeer(
        [&](int p) {
          const TempDir& d = *site_dir_;
          WriteFile(
              d / "nginx.conf",
              "daemon off; master_process off; worker_processes 1; pid " + (d / "nginx.pid") +
                  ";\nworker_rlimit_nofile 30000;\nerror_log " + (d / "nginx.err") +
                  ";\nevents { worker_connections 25000; }\nhttp {\n access_log off;\n"
                  " client_body_temp_path " +
                  (d / "body") + ";\n proxy_temp_path " + (d / "px") + "; fastcgi_temp_path " +
                  (d / "fc") + ";\n uwsgi_temp_path " + (d / "uw") + "; scgi_temp_path " +
                  (d / "sc") + ";\n server {\n  listen 127.0.0.1:" + std::to_string(p) +
                  " ssl http2;\n  ssl_certificate " + (d / "leaf.chain.pem") +
                  ";\n  ssl_certificate_key " + (d / "leaf.key") +
                  ";\n  ssl_protocols TLSv1.3;\n  root " + d.path.string() + "/www;\n }\n}\n");
          return Child({"nginx", "-c", d / "nginx.conf", "-p", d.path.string()}, d / "nginx.out");
        },
        &site_port));
    ASSERT_GT(site_port, 0);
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
      if (auto at = entry.find("{SITE}"); at != std::string::npos) {
        l.site = std::make_unique<Tap>(site_port);
        entry.replace(at, 6, std::to_string(l.site->Port()));
      }
      listeners += "  - {name: " + row.name +
                   "-in, listen: 127.0.0.1, port: " + std::to_string(l.port) + ", " + entry + "}\n";
      proxies += "  - {name: " + row.name +
                 ", server: 127.0.0.1, port: " + std::to_string(l.tap->Port()) + ", " + row.proxy +
                 "}\n";
      rules += "  - IN-NAME," + row.name + "-in,DIRECT\n";
      rules += "  - DST-PORT," + std::to_string(l.origin->Port()) + "," + row.name + "\n";
    }
    rules += "  - MATCH,DIRECT\n";
    WriteFile(*home_ / "config.yaml",
              "log-level: warning\nmode: rule\nmixed-port: " + std::to_string(mixed_) + "\n" +
                  listeners + proxies + rules);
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
    site_.reset();
    site_dir_.reset();
  }
  void SetUp() override {
    if (!core_) GTEST_SKIP() << "curl, nginx or openssl missing";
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
      if (SinkConnections(l) > sink_before) return true;
    }
    return false;
  }
  static size_t SinkConnections(const Live& l) {
    return l.sink ? l.sink->Connections() : l.site ? l.site->Connections() : 0;
  }
  // The bytes of every connection the row's fallback has seen end, or that its site has had.
  static std::vector<Bytes> SiteDone(const Live& l) {
    return l.sink ? l.sink->Done() : l.site ? l.site->Captured() : std::vector<Bytes>{};
  }

  static inline std::unique_ptr<TempDir> home_, site_dir_;
  static inline std::unique_ptr<Child> site_;  // the real TLS site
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
    EXPECT_GE(took + 1500ms, row.deadline)
        << row.name << ": let go after " << took.count() << " ms";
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

// The open file descriptors of a process.
size_t OpenFiles(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(HostileClients, AGenuineClientConnectsDuringAHalfOpenFlood) {
  const int n = FloodSize();
  ASSERT_GE(n, 1000) << "too few file descriptors for a flood";
  const int pid = core_->pid();
  const size_t idle_files = OpenFiles(pid);
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    auto& l = live_[row.name];
    const size_t site_before = SinkConnections(l);
    const int size = row.flood > 0 ? std::min(row.flood, n) : n;
    // Every flood connection sends the first byte of a handshake and nothing more.
    std::vector<int> flood;
    flood.reserve(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
      int fd = DialLoopback(l.port);
      if (fd < 0) break;
      (void)SendAll(fd, l.capture.data(), 1);
      flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), static_cast<size_t>(size));
    const auto start = Clock::now();
    const std::string got = Genuine(l);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const size_t files = OpenFiles(pid), site = SinkConnections(l) - site_before;
    EXPECT_NE(got.find("X-Origin: yes"), std::string::npos) << got;
    std::printf(
        "flood %s: %zu half-open, the genuine client through in %lld ms; the core holds %zu "
        "files, its site got %zu connections\n",
        row.name.c_str(), flood.size(), static_cast<long long>(took.count()), files, site);
    EXPECT_LT(took, 10s) << "the genuine client took " << took.count() << " ms";
    for (int fd : flood) ::close(fd);
    // The next row's flood starts once the core has let this one go.
    WaitUntil([&] { return OpenFiles(pid) <= idle_files + 200; },
              std::chrono::duration_cast<std::chrono::milliseconds>(row.deadline + kSlack), 50ms);
  }
}

// A TLS 1.3 ClientHello for localhost such as a browser's (server name, groups, signature
// algorithms, supported versions, an X25519 key share of noise), in one record.
Bytes ClientHello() {
  auto u16 = [](Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  auto ext = [&](Bytes& b, uint16_t type, const Bytes& body) {
    u16(b, type);
    u16(b, body.size());
    b.insert(b.end(), body.begin(), body.end());
  };
  Bytes exts;
  const std::string host = "localhost";
  Bytes sni = {0, static_cast<uint8_t>(host.size() + 3), 0, 0, static_cast<uint8_t>(host.size())};
  sni.insert(sni.end(), host.begin(), host.end());
  ext(exts, 0, sni);
  ext(exts, 10, {0, 4, 0, 0x1d, 0, 0x17});                    // x25519, P-256
  ext(exts, 13, {0, 6, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01});  // signature algorithms
  ext(exts, 43, {2, 0x03, 0x04});                             // TLS 1.3
  ext(exts, 45, {1, 1});                                      // psk_dhe_ke
  Bytes share = {0, 36, 0, 0x1d, 0, 32};
  for (int i = 0; i < 32; ++i) share.push_back(static_cast<uint8_t>(i * 29 + 3));
  ext(exts, 51, share);
  ext(exts, 16, {0, 3, 2, 'h', '2'});
  Bytes body = {0x03, 0x03};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i * 41 + 7));  // random
  body.push_back(32);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i * 13 + 5));  // session ID
  u16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.insert(body.end(), {1, 0});
  u16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  Bytes hs = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x01};
  u16(rec, hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

TEST_F(HostileClients, TheFallbackGetsEveryByteOfAProbe) {
  Bytes hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  for (int i = 0; i < 2000; ++i) hello.push_back(static_cast<uint8_t>(i * 37 + 11));
  Bytes trickle;
  for (int i = 0; i < 200; ++i) trickle.push_back(static_cast<uint8_t>(i * 53 + 1));
  // A well-formed hello, then the start of a long application-data record that a TLS site waits
  // to see whole.
  Bytes real = ClientHello();
  real.insert(real.end(), {0x17, 0x03, 0x03, 0x40, 0x00});
  for (int i = 0; i < 1200; ++i) real.push_back(static_cast<uint8_t>(i * 61 + 17));
  Bytes real_trickle = ClientHello();
  real_trickle.insert(real_trickle.end(), {0x17, 0x03, 0x03, 0x40, 0x00});
  for (int i = 0; i < 100; ++i) real_trickle.push_back(static_cast<uint8_t>(i * 61 + 17));
  struct Probe {
    const char* what;
    const Bytes& bytes;
    bool by_byte;
    bool tls;  // a client hello a TLS layer reads
  };
  const Probe probes[] = {
      {"a client hello and more at once", hello, false, false},
      {"noise a byte at a time", trickle, true, false},
      {"a well-formed client hello and more at once", real, false, true},
      {"a well-formed client hello and more a byte at a time", real_trickle, true, true}};
  for (const auto& row : Rows()) {
    if (row.fallback == Fallback::kNone) continue;
    auto& l = live_[row.name];
    for (const auto& [what, probe, by_byte, tls] : probes) {
      if (row.fallback == Fallback::kTlsHello && !tls) continue;
      SCOPED_TRACE(row.name + ": " + what);
      const size_t before = SiteDone(l).size();
      RawConn c(l.port);
      ASSERT_TRUE(c.Connected());
      if (by_byte) {
        for (uint8_t b : probe) {
          ASSERT_TRUE(c.Send(Bytes{b})) << "closed early";
          std::this_thread::sleep_for(2ms);
        }
      } else {
        ASSERT_TRUE(c.Send(probe));
      }
      c.ShutdownWrite();
      c.ReadUntilClosed(row.deadline + kSlack);
      // Other clients' relays may end meanwhile: one of the connections there must hold exactly
      // the probe.
      bool found = false;
      std::string sizes;
      for (auto end = Clock::now() + row.deadline + kSlack; Clock::now() < end && !found;) {
        auto done = SiteDone(l);
        sizes.clear();
        for (size_t i = before; i < done.size(); ++i) {
          found |= done[i] == probe;
          sizes += " " + std::to_string(done[i].size());
        }
        if (!found) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(found) << "a probe of " << probe.size() << " bytes; the connections there held"
                         << sizes;
    }
  }
}

}  // namespace
}  // namespace velora::e2e::hostile
