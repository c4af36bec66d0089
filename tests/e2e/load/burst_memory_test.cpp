// The real core's resident size under many connections and after them. A burst of 4,000
// connections held at once through the mixed port (DIRECT to an echo server) must give most of
// what it took back once they have closed: the core's release pass runs when the connection count
// has fallen, and forceGc runs the same pass at once. And what one idle proxied connection costs,
// over the mixed port alone and through a second core's server inbound for a few common
// protocols, must stay within what its records and framing buffers explain.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "tests/driver/core_driver.h"
#include "tests/e2e/load/load_e2e.h"
#include "tests/e2e/peers.h"

namespace velora::e2e::load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls cond every 50 ms until it holds or limit passes; whether it held.
template <class F>
bool PollUntil(F cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);  // polls another process
  }
}

size_t Failed(const std::vector<int>& fds) {
  return static_cast<size_t>(std::count(fds.begin(), fds.end(), -1));
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  fds.clear();
}

TEST(CoreBurst, MemoryComesBackAfterABurstOfConnections) {
  RaiseFileLimit();
  constexpr int kBurst = 4000;
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml", "log-level: warning\nmode: direct\nipv6: false\nmixed-port: " +
                                      std::to_string(mixed) + "\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  EpollEcho echo;
  // A few hundred connections first, so that what the core makes once (pools, per-worker state)
  // is in the idle figure.
  {
    auto warm = OpenEchoed(mixed, echo.Port(), 200);
    ASSERT_EQ(Failed(warm), 0u);
    CloseAll(warm);
    ASSERT_TRUE(PollUntil([&] { return echo.Open() == 0; }, 20s));
  }
  ASSERT_TRUE(core.Invoke("forceGc").contains("result"));
  const uint64_t idle = ResidentBytes(core.pid());

  auto fds = OpenEchoed(mixed, echo.Port(), kBurst);
  ASSERT_EQ(Failed(fds), 0u);
  ASSERT_TRUE(PollUntil([&] { return echo.Open() == static_cast<size_t>(kBurst); }, 20s));
  const uint64_t peak = ResidentBytes(core.pid());
  CloseAll(fds);
  ASSERT_TRUE(PollUntil([&] { return echo.Open() == 0; }, 30s));
  const uint64_t ended = ResidentBytes(core.pid());
  // The release pass runs on the core's one-second tick once the count has halved.
  const uint64_t half = idle + (peak - idle) / 2;
  const auto t0 = Clock::now();
  const bool released = PollUntil([&] { return ResidentBytes(core.pid()) <= half; }, 30s);
  const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t settled = ResidentBytes(core.pid());
  ASSERT_TRUE(core.Invoke("forceGc").contains("result"));
  const uint64_t after_gc = ResidentBytes(core.pid());

  const double per_conn_kib = static_cast<double>(peak - idle) / kBurst / 1024;
  std::cerr << "burst of " << kBurst << ": idle " << MiB(idle) << " MiB, peak " << MiB(peak)
            << " MiB (" << per_conn_kib << " KiB per connection), closed " << MiB(ended) << " MiB, "
            << waited << " s later " << MiB(settled) << " MiB, after forceGc " << MiB(after_gc)
            << " MiB\n";
  ASSERT_GT(peak, idle);
  // A held connection costs a few KiB of the core's own (the allocator counts under 8 KiB); a
  // copy buffer or a coroutine stack kept per connection would show as tens.
  EXPECT_LT(per_conn_kib, 32.0);
  EXPECT_TRUE(released) << "the core still holds " << MiB(settled - idle) << " MiB of the burst's "
                        << MiB(peak - idle) << " MiB";
  EXPECT_LE(after_gc, half);
  core.Invoke("shutdown");
}

struct Protocol {
  const char* name;
  std::string listener;  // the provider's listener keys ("" : no provider, the mixed port DIRECT)
  std::string proxy;     // the customer's proxy keys
  double bound_kib;      // what one idle connection may cost each core
};

constexpr const char* kUUID = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

TEST(CoreBurst, PerConnectionMemoryOfCommonProtocols) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  RaiseFileLimit();
  TempDir certs;
  ASSERT_TRUE(MakeCerts(certs));
  constexpr int kFirst = 200, kHeld = 1500;
  const std::string vmess_user = std::string("users: [{username: eve, uuid: ") + kUUID + "}]";
  const std::string vless_user = vmess_user;
  const std::string tls_files = "certificate: leaf.chain.pem, private-key: leaf.key";
  const std::string auth_users = "users: [{username: u, password: pw}]";
  const std::string ss2022_key = "AAECAwQFBgcICQoLDA0ODw==";
  // The mixed port alone: the relay's state and the sockets' records, under 8 KiB by the
  // allocator's count. Shadowsocks (about 20 KiB): its chunk buffers only while a chunk is open,
  // the relay's waits without a copy buffer; a 32 KiB buffer kept per idle connection passes the
  // bound. VMess (about 20 KiB): nothing read ahead or written is kept by a quiet stream, and the
  // relay waits for its bytes without a copy buffer; each 32 KiB buffer kept per idle connection
  // (the read-ahead was 64) passes the bound. Trojan (about 20 KiB): once the TLS stream opens and
  // seals both directions itself the library's connection state is gone, and the records' blocks
  // go back while empty; the library state kept (18-40 KiB by the allocator's count, 45 KiB per
  // connection in all before) or the relay's copy buffer kept (80 KiB before) passes the bound.
  // VLESS, Shadowsocks 2022, Snell and Sudoku (11-23 KiB): every layer waits for readability
  // without a buffer and takes its read-ahead (Sudoku: its raw blocks) back only when bytes come;
  // a layer that cannot wait makes the relay keep its 32 KiB copy buffer (43-120 KiB before).
  const Protocol protocols[] = {
      {"mixed port DIRECT", "", "", 24.0},
      {"shadowsocks aes-128-gcm",
       "type: shadowsocks, cipher: aes-128-gcm, password: secret-password",
       "type: ss, cipher: aes-128-gcm, password: secret-password", 24.0},
      {"vmess tcp", "type: vmess, " + vmess_user,
       std::string("type: vmess, uuid: ") + kUUID + ", alterId: 0, cipher: auto", 24.0},
      {"trojan tls", "type: trojan, " + tls_files + ", users: [{username: tom, password: pw}]",
       "type: trojan, password: pw, sni: localhost, skip-cert-verify: true", 24.0},
      {"vless tcp", "type: vless, allow-insecure: true, " + vless_user,
       std::string("type: vless, uuid: ") + kUUID, 24.0},
      {"vless tls", "type: vless, " + tls_files + ", " + vless_user,
       std::string("type: vless, tls: true, servername: localhost, skip-cert-verify: true, "
                   "uuid: ") +
           kUUID,
       24.0},
      {"shadowsocks 2022",
       "type: shadowsocks, cipher: 2022-blake3-aes-128-gcm, password: " + ss2022_key,
       "type: ss, cipher: 2022-blake3-aes-128-gcm, password: " + ss2022_key, 24.0},
      {"snell v4", "type: snell, psk: pw, version: 4", "type: snell, psk: pw, version: 4", 24.0},
      {"http", "type: http, " + auth_users, "type: http, username: u, password: pw", 24.0},
      {"socks5", "type: socks, " + auth_users, "type: socks5, username: u, password: pw", 24.0},
      // The server side measures 23-24 KiB; the bound leaves the allocator some room.
      {"sudoku", "type: sudoku, key: k", "type: sudoku, key: k", 26.0},
      // A session per connection besides its stream (20-23 KiB): the session's loop keeps a small
      // frame (each frame is read by a coroutine of its own), a quiet stream's readers wait in a
      // list without a timer or buffer, and a reader on another executor leaves a watcher with the
      // stream instead of a task there (25-28 KiB before).
      {"anytls", "type: anytls, " + tls_files + ", users: {u: pw}",
       "type: anytls, password: pw, sni: localhost, skip-cert-verify: true", 24.0},
  };
  // VELORA_BURST_ROWS (a comma-separated list of row names) runs those rows alone, for measuring
  // one protocol without the others; unset, every row runs.
  const char* only = std::getenv("VELORA_BURST_ROWS");
  const auto chosen = [&](std::string_view name) {
    if (!only) return true;
    std::string_view rest = only;
    for (;;) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == name) return true;
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  };
  size_t ran = 0;
  EpollEcho echo;
  for (const auto& p : protocols) {
    if (!chosen(p.name)) continue;
    ++ran;
    SCOPED_TRACE(p.name);
    TempDir phome, chome;
    std::filesystem::copy_file(certs / "leaf.chain.pem", phome / "leaf.chain.pem");
    std::filesystem::copy_file(certs / "leaf.key", phome / "leaf.key");
    const int port = FreePort(), mixed = FreePort(Listen::kTcpAndUdp);
    const bool proxied = !p.listener.empty();
    testing::CoreDriver provider, customer;
    if (proxied) {
      WriteFile(phome / "config.yaml",
                "log-level: warning\nmode: direct\nipv6: false\nlisteners:\n  - {name: in, "
                "listen: 127.0.0.1, port: " +
                    std::to_string(port) + ", " + p.listener + "}\n");
      ASSERT_EQ(provider.StartHome(phome.path.string()), "");
      WriteFile(
          chome / "config.yaml",
          "log-level: warning\nmode: rule\nipv6: false\nmixed-port: " + std::to_string(mixed) +
              "\nproxies:\n  - {name: P, server: 127.0.0.1, port: " + std::to_string(port) + ", " +
              p.proxy + "}\nrules:\n  - MATCH,P\n");
    } else {
      WriteFile(chome / "config.yaml",
                "log-level: warning\nmode: direct\nipv6: false\nmixed-port: " +
                    std::to_string(mixed) + "\n");
    }
    ASSERT_EQ(customer.StartHome(chome.path.string()), "");
    auto first = OpenEchoed(mixed, echo.Port(), kFirst);
    ASSERT_EQ(Failed(first), 0u);
    ASSERT_TRUE(PollUntil([&] { return echo.Open() == static_cast<size_t>(kFirst); }, 20s));
    const uint64_t c0 = ResidentBytes(customer.pid());
    const uint64_t p0 = proxied ? ResidentBytes(provider.pid()) : 0;
    auto more = OpenEchoed(mixed, echo.Port(), kHeld - kFirst);
    ASSERT_EQ(Failed(more), 0u);
    ASSERT_TRUE(PollUntil([&] { return echo.Open() == static_cast<size_t>(kHeld); }, 30s));
    const uint64_t c1 = ResidentBytes(customer.pid());
    const uint64_t p1 = proxied ? ResidentBytes(provider.pid()) : 0;
    const double n = kHeld - kFirst;
    const double client_kib = (static_cast<double>(c1) - static_cast<double>(c0)) / n / 1024;
    const double server_kib = (static_cast<double>(p1) - static_cast<double>(p0)) / n / 1024;
    std::cerr << p.name << ": customer " << client_kib << " KiB per idle connection";
    if (proxied) std::cerr << ", provider " << server_kib << " KiB";
    std::cerr << "\n";
    EXPECT_LT(client_kib, p.bound_kib);
    if (proxied) {
      EXPECT_LT(server_kib, p.bound_kib);
    }
    // The echo ends the connections first and the clients close theirs once the end has come
    // through both cores: no side that dialled out is left holding a TIME_WAIT.
    echo.CloseFirst();
    ASSERT_TRUE(PollUntil([&] { return echo.Open() == 0; }, 30s));
    AwaitEnds(first, 30s);
    AwaitEnds(more, 30s);
    CloseAll(first);
    CloseAll(more);
    customer.Invoke("shutdown");
    if (proxied) provider.Invoke("shutdown");
  }
  EXPECT_GT(ran, 0u) << "VELORA_BURST_ROWS names no row: " << only;
}

}  // namespace
}  // namespace velora::e2e::load
