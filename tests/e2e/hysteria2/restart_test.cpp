// A Hysteria 2 server that restarts under a client that keeps its connection: a provider core
// with one hysteria2 listener and a client core whose mixed port goes through it. After a
// request the provider core is stopped (killed, so that it tells the client nothing, or shut
// down) and started again on the same port; the client's next request must go through a new
// connection at once instead of waiting for the dead one's idle time-out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/clock.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/load/load_e2e.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/thread_server.h"

namespace velora::e2e {
namespace {

constexpr size_t kAnswer = 256 << 10;

// Answers each connection's first bytes with kAnswer bytes and closes.
class Origin : public ThreadPerConnectionServer {
 public:
  Origin() : ThreadPerConnectionServer(Serve, 4096) {}

 private:
  static void Serve(int c) {
    char req[256];
    if (::recv(c, req, sizeof req, 0) > 0) {
      const std::string body(kAnswer, 'o');
      size_t done = 0;
      while (done < body.size()) {
        const ssize_t n = ::send(c, body.data() + done, body.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    ::close(c);
  }
};

// One request through the mixed port with a receive time-out of `limit`: the bytes that came.
size_t Fetch(int mixed, int origin, std::chrono::seconds limit) {
  const int fd = load::SocksDial(mixed, origin);
  if (fd < 0) return 0;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const char get[] = "GET /\n";
  size_t got = 0;
  if (::send(fd, get, sizeof get - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof get - 1)) {
    std::vector<char> buf(64 << 10);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

TEST(Hysteria2CoreRestart, TheFirstRequestAfterAServerRestartGoesThrough) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  const std::string salamander = ", obfs: salamander, obfs-password: ob-secret";
  struct Case {
    const char* name;
    std::string obfs;
    bool kill;  // killed (no word to the client), else shut down
  } cases[] = {
      {"plain, killed", "", true},
      {"salamander, killed", salamander, true},
      {"plain, shut down", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir provider_home, client_home;
    ASSERT_TRUE(MakeCerts(provider_home));
    Origin origin;
    const int port = FreePort(Listen::kTcpAndUdp), mixed = FreePort(Listen::kTcpAndUdp);
    WriteFile(provider_home / "config.yaml",
              "mode: rule\nlog-level: warning\nipv6: false\nlisteners:\n"
              "  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: " +
                  std::to_string(port) +
                  ", certificate: leaf.chain.pem, private-key: leaf.key, users: {alice: pw}" +
                  c.obfs + "}\nrules: ['MATCH,DIRECT']\n");
    WriteFile(client_home / "config.yaml",
              "mixed-port: " + std::to_string(mixed) +
                  "\nmode: rule\nlog-level: warning\nipv6: false\nproxies:\n"
                  "  - {name: H, type: hysteria2, server: 127.0.0.1, port: " +
                  std::to_string(port) + ", password: pw, sni: localhost, skip-cert-verify: true" +
                  c.obfs + "}\nrules: ['DST-PORT," + std::to_string(origin.Port()) +
                  ",H', 'MATCH,REJECT']\n");
    auto provider = std::make_unique<testing::CoreDriver>();
    ASSERT_EQ(provider->StartHome(provider_home.path.string()), "");
    testing::CoreDriver client;
    ASSERT_EQ(client.StartHome(client_home.path.string()), "");
    ASSERT_EQ(Fetch(mixed, origin.Port(), std::chrono::seconds(20)), kAnswer);

    if (c.kill) {
      provider->Signal(SIGKILL);
    } else {
      provider->Invoke("shutdown");
    }
    provider->Wait();
    provider = std::make_unique<testing::CoreDriver>();
    ASSERT_EQ(provider->StartHome(provider_home.path.string()), "");

    // The client's connection to the old server is dead; the next request goes through a new
    // one, well within the dead connection's 30 s idle time-out.
    const auto t0 = orvane::clock::System()->Now();
    const size_t got = Fetch(mixed, origin.Port(), std::chrono::seconds(40));
    const double secs =
        std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
    std::cerr << c.name << ": " << got << " bytes in " << secs << " s\n";
    EXPECT_EQ(got, kAnswer);
    EXPECT_LT(secs, 10.0);
    client.Invoke("shutdown");
    provider->Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::e2e
