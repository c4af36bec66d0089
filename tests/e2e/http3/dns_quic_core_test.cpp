// DNS over QUIC and DNS over HTTP/3 upstreams of the real core under load: the engine's DNS
// listener, whose only nameserver is our DoQ/DoH3 server, gets hundreds of questions for distinct
// names at once from several threads; every one is answered with the upstream's address, and each
// reached the upstream (none was answered from the cache or lost on the way). The first questions
// find no connection and dial at once: each must end up on a connection that stays open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <atomic>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/http3/dns_quic_server.h"
#include "tests/e2e/http3/h3_stack.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

// A query for name's A record with id.
std::vector<uint8_t> Query(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Asks the DNS listener at port for name over UDP (loopback: one try, 5 s): "" when the answer
// has this id, no error and an A record holding want, else what came back instead.
std::string Resolves(int port, uint16_t id, const std::string& name, std::array<uint8_t, 4> want) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto q = Query(id, name);
  const uint8_t rdata[] = {0, 4, want[0], want[1], want[2], want[3]};
  std::string why;
  // Connected, so that only the server's datagrams arrive: a reply another test's server sent to
  // an earlier owner of this ephemeral port is not taken for ours.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    why = std::string("connect: ") + std::strerror(errno);
  } else if (::send(fd, q.data(), q.size(), 0) < 0) {
    why = std::string("send: ") + std::strerror(errno);
  } else {
    uint8_t r[1500];
    ssize_t n = ::recv(fd, r, sizeof r, 0);
    if (n < 0) {
      why = std::string("receive: ") + std::strerror(errno);
    } else if (n < 12) {
      why = "a reply of " + std::to_string(n) + " bytes";
    } else if (r[0] != q[0] || r[1] != q[1]) {
      why = "the reply of id " + std::to_string((r[0] << 8) | r[1]);
    } else if ((r[3] & 0x0f) != 0) {
      why = "rcode " + std::to_string(r[3] & 0x0f);
    } else if ((r[6] | r[7]) == 0 || std::search(r, r + n, rdata, rdata + sizeof rdata) == r + n) {
      why = "no A record with the upstream's address";
    }
  }
  ::close(fd);
  return why;
}

TEST(CoreDnsQuicUpstreams, ManyQuestionsAtOnceAreAllAnswered) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed";
  TempDir certs;
  ASSERT_TRUE(MakeCerts(certs));
  auto tls = OurServerTls(certs);
  ASSERT_NE(tls, nullptr);
  const std::array<uint8_t, 4> answer = {192, 0, 2, 77};
  DnsQuicServer upstream(tls, answer);
  ASSERT_GT(upstream.port(), 0);
  const std::string hostport = "127.0.0.1:" + std::to_string(upstream.port());
  struct Case {
    const char* name;
    std::string nameserver;
    bool doq;
  } cases[] = {
      {"DNS over QUIC", "quic://" + hostport + "#skip-cert-verify=true", true},
      {"DNS over HTTP/3", "https://" + hostport + "/dns-query#h3=true&skip-cert-verify=true",
       false},
  };
  constexpr int kThreads = 8, kEach = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const int dns_port = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml",
              "log-level: warning\nmode: rule\nipv6: false\n"
              "dns: {enable: true, ipv6: false, listen: '127.0.0.1:" +
                  std::to_string(dns_port) + "', nameserver: ['" + c.nameserver +
                  "']}\nrules: ['MATCH,DIRECT']\n");
    testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string()), "");
    const int before = c.doq ? upstream.doq_queries() : upstream.h3_queries();
    std::atomic<int> answered{0};
    std::mutex mu;
    std::vector<std::string> failures;  // the question and what came back, with its time
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i) +
                                   (c.doq ? ".doq" : ".doh3") + ".velora.test";
          const auto start = std::chrono::steady_clock::now();
          const std::string why =
              Resolves(dns_port, static_cast<uint16_t>(t * kEach + i + 1), name, answer);
          if (why.empty()) {
            answered++;
            continue;
          }
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
          std::lock_guard lk(mu);
          failures.push_back(name + ": " + why + " after " + std::to_string(ms) + " ms");
        }
      });
    }
    for (auto& t : ts) t.join();
    std::string failed;
    for (const auto& f : failures) failed += f + "\n";
    EXPECT_EQ(answered.load(), kThreads * kEach) << failed;
    const int after = c.doq ? upstream.doq_queries() : upstream.h3_queries();
    EXPECT_GE(after - before, kThreads * kEach) << "questions that never reached the upstream";
    core.Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::e2e
