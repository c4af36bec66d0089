// Slow readers behind the HTTP carriers of the real core's server inbounds. A provider core serves
// one inbound (gRPC, websocket or XHTTP) and a customer core reaches it with its own outbound of
// the same carrier. Downloads: clients of the customer's mixed port, with a receive buffer of
// 4 KiB, open many connections to a source that writes as fast as it can, and read at a crawl.
// Uploads: the clients write as fast as they can to a sink that reads at a crawl. What the
// provider holds for them, and what the customer holds for its slow downloads, must stay bounded
// by flow control (the carrier's windows and per-stream queues), not grow with what passes
// through.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/driver/core_driver.h"
#include "tests/e2e/load/load_e2e.h"
#include "tests/e2e/peers.h"

namespace velora::e2e::load {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUUID = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

struct Carrier {
  const char* name;
  std::string listener;  // the provider's listener keys
  std::string proxy;     // the customer's proxy keys
};

std::string ProviderProfile(const Carrier& c, int port) {
  return "log-level: warning\nmode: rule\nlisteners:\n  - {name: in, listen: 127.0.0.1, port: " +
         std::to_string(port) + ", " + c.listener + "}\nrules:\n  - MATCH,DIRECT\n";
}

std::string CustomerProfile(const Carrier& c, int mixed, int port) {
  return "log-level: warning\nmode: rule\nmixed-port: " + std::to_string(mixed) +
         "\nproxies:\n  - {name: P, server: 127.0.0.1, port: " + std::to_string(port) + ", " +
         c.proxy + "}\nrules:\n  - MATCH,P\n";
}

TEST(CoreSlowReaders, ServerCarriersHoldABoundedAmount) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  TempDir certs;
  ASSERT_TRUE(MakeCerts(certs));
  const std::string vless_user = std::string("users: [{username: val, uuid: ") + kUUID + "}]";
  const std::string vless_out = std::string("type: vless, uuid: ") + kUUID;
  const std::string vmess_user = std::string("users: [{username: eve, uuid: ") + kUUID + "}]";
  const std::string vmess_out =
      std::string("type: vmess, uuid: ") + kUUID + ", alterId: 0, cipher: auto";
  const std::string tls_in = "certificate: leaf.chain.pem, private-key: leaf.key";
  const Carrier carriers[] = {
      {"grpc", "type: vless, allow-insecure: true, grpc-service-name: svc, " + vless_user,
       vless_out + ", network: grpc, grpc-opts: {grpc-service-name: svc}"},
      {"websocket", "type: vmess, ws-path: /ws, " + vmess_user,
       vmess_out + ", network: ws, ws-opts: {path: /ws}"},
      {"xhttp stream-one over h2",
       "type: vless, xhttp-config: {path: /vx}, " + tls_in + ", " + vless_user,
       vless_out + ", tls: true, servername: localhost, skip-cert-verify: true, network: xhttp, "
                   "xhttp-opts: {path: /vx, mode: stream-one}"},
      {"xhttp packet-up over http/1.1",
       "type: vless, allow-insecure: true, xhttp-config: {path: /vx}, " + vless_user,
       vless_out + ", alpn: [http/1.1], network: xhttp, xhttp-opts: {path: /vx, mode: packet-up}"},
      // Without TLS and without alpn the client speaks HTTP/2 by prior knowledge.
      {"xhttp packet-up over cleartext h2",
       "type: vless, allow-insecure: true, xhttp-config: {path: /vx}, " + vless_user,
       vless_out + ", network: xhttp, xhttp-opts: {path: /vx, mode: packet-up}"},
  };
  constexpr int kReaders = 48;
  constexpr size_t kChunk = 16 << 10, kRead = 4u << 20;
  constexpr auto kPause = 10ms;
  // What a reader (or writer) may cost the provider: its stream's answer queue (256 KiB), its
  // session's share of packet-up uploads (256 KiB and a block) or its receive window (1 MiB on
  // HTTP/2), the relay's buffers and the connection's records, with a margin. A provider that
  // keeps what has passed through passes this within seconds: each reader takes 4 MiB, 192 MiB
  // in all.
  constexpr uint64_t kPerReader = 3u << 19;
  constexpr uint64_t kBase = 48u << 20;
  // What a slow reader may cost the customer in the download direction: what its carrier lets
  // the server send ahead (a stream's receive window: 1 MiB for XHTTP over HTTP/2), held as it
  // is, the relay's buffers and the connection's records. A client that reads ahead of its reader
  // into a buffer, or keeps a buffer grown past what it holds (2.2 MiB a reader, 108-123 MiB in
  // all, before the HTTP/2 streams queued their bytes in blocks), passes this.
  constexpr uint64_t kCustomerBase = 24u << 20;
  constexpr uint64_t kCustomerPerReader = 5u << 18;
  for (const auto& c : carriers) {
    for (const bool upload : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (upload ? " upload" : " download"));
      const uint64_t kBound = kBase + kReaders * kPerReader;
      TempDir phome, chome;
      std::filesystem::copy_file(certs / "leaf.chain.pem", phome / "leaf.chain.pem");
      std::filesystem::copy_file(certs / "leaf.key", phome / "leaf.key");
      const int port = FreePort(), mixed = FreePort(Listen::kTcpAndUdp);
      WriteFile(phome / "config.yaml", ProviderProfile(c, port));
      WriteFile(chome / "config.yaml", CustomerProfile(c, mixed, port));
      testing::CoreDriver provider, customer;
      ASSERT_EQ(provider.StartHome(phome.path.string()), "");
      ASSERT_EQ(customer.StartHome(chome.path.string()), "");
      FastSource source;
      SlowSink sink(kChunk, kRead, kPause);
      // One connection that reads everything warms both cores' pools and the carrier connection.
      {
        int fd = SocksDial(mixed, source.Port());
        ASSERT_GE(fd, 0);
        std::vector<char> b(64 << 10);
        for (size_t got = 0; got < (8u << 20);) {
          ssize_t n = ::recv(fd, b.data(), b.size(), 0);
          ASSERT_GT(n, 0);
          got += static_cast<size_t>(n);
        }
        ::close(fd);
      }
      const uint64_t base = ResidentBytes(provider.pid());
      const uint64_t base_customer = ResidentBytes(customer.pid());
      ASSERT_GT(base, 0u);
      ASSERT_GT(base_customer, 0u);
      std::atomic<int> failed{0};
      std::atomic<bool> stop{false};
      uint64_t peak = base, peak_customer = base_customer;
      std::thread sampler([&] {
        while (!stop.load()) {
          peak = std::max(peak, ResidentBytes(provider.pid()));
          peak_customer = std::max(peak_customer, ResidentBytes(customer.pid()));
          if (peak - base > kBound) stop = true;  // no need to watch it grow further
          std::this_thread::sleep_for(50ms);      // samples another process
        }
      });
      std::vector<std::thread> clients;
      if (!upload) {
        // The readers crawl: kChunk bytes, then a pause, until each has read kRead bytes. The pause
        // paces the reader; it waits for nothing.
        for (int i = 0; i < kReaders; ++i) {
          clients.emplace_back([&] {
            int fd = SocksDial(mixed, source.Port(), 4096);
            if (fd < 0) {
              failed++;
              return;
            }
            std::vector<char> b(kChunk);
            for (size_t got = 0; got < kRead && !stop.load();) {
              ssize_t n = ::recv(fd, b.data(), b.size(), 0);
              if (n <= 0) {
                failed++;
                break;
              }
              got += static_cast<size_t>(n);
              std::this_thread::sleep_for(kPause);
            }
            ::close(fd);
          });
        }
        for (auto& t : clients) t.join();
      } else {
        // The writers push until the sink has read its share from every one of them; a send that
        // has waited a second looks at the stop flag again.
        for (int i = 0; i < kReaders; ++i) {
          clients.emplace_back([&] {
            int fd = SocksDial(mixed, sink.Port());
            if (fd < 0) {
              failed++;
              return;
            }
            timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::vector<char> b(64 << 10, 'u');
            while (!stop.load()) {
              ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
              if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            }
            ::close(fd);
          });
        }
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (!stop.load() && sink.Done() < kReaders && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(50ms);  // polls the sink's count
        }
        EXPECT_TRUE(stop.load() || sink.Done() == kReaders) << sink.Done() << " of " << kReaders;
        stop = true;
        for (auto& t : clients) t.join();
      }
      stop = true;
      sampler.join();
      std::cerr << c.name << (upload ? " upload" : " download") << ": provider " << MiB(base)
                << " -> peak " << MiB(peak) << " MiB; customer " << MiB(base_customer)
                << " -> peak " << MiB(peak_customer) << " MiB\n";
      EXPECT_EQ(failed.load(), 0);
      EXPECT_LE(peak - base, kBound) << "the provider grew by " << MiB(peak - base) << " MiB";
      if (!upload) {
        EXPECT_LE(peak_customer - base_customer, kCustomerBase + kReaders * kCustomerPerReader)
            << "the customer grew by " << MiB(peak_customer - base_customer) << " MiB";
      }
      provider.Invoke("shutdown");
      customer.Invoke("shutdown");
    }
  }
}

}  // namespace
}  // namespace velora::e2e::load
