// Memory under a flood: 10,000 clients that connect, send half of a request header and stall.
// Each server closes every one of them at its handshake deadline, and what the stalled
// connections cost stays bounded. The clients run in a child process (each side holds 10,000
// descriptors); the server's heap in use is read from the allocator.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>

#include "common/clock/clock.h"
#include "listener/shadowsocks/server.h"
#include "listener/trojan/server.h"
#include "listener/vless/server.h"
#include "listener/vmess/server.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Engine;
using namespace std::chrono_literals;

constexpr int kClients = 10000;
constexpr auto kDeadline = 3s;

// The heap in use (the allocator keeps freed pages, so the resident size only grows).
size_t HeapKiB() {
  auto m = mallinfo2();
  return (m.uordblks + m.hblkhd) / 1024;
}

// How many descriptors this process holds.
long OpenFds() {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// In a child: kClients connections to port, each sending `half`; then waits until the server
// closed each one. Writes "ready" once all are open, then the number closed within limit.
struct Flood {
  int ready_fd = -1, pid = -1;
  void Start(int port, std::string half) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid = fork();
    if (pid == 0) {
      ::close(p[0]);
      std::vector<int> fds;
      for (int i = 0; i < kClients; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
        (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
      }
      (void)!::write(p[1], "r", 1);
      int closed = 0;
      std::vector<pollfd> pfd;
      for (int fd : fds) pfd.push_back({fd, POLLIN, 0});
      const auto until = orvane::clock::System()->Now() + 60s;  // a hang guard
      while (closed < kClients && orvane::clock::System()->Now() < until) {
        if (::poll(pfd.data(), pfd.size(), 1000) <= 0) continue;
        for (auto& x : pfd) {
          if (x.fd < 0 || !(x.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char b[64];
          if (::recv(x.fd, b, sizeof b, 0) <= 0) {
            ::close(x.fd);
            x.fd = -1;
            closed++;
          }
        }
      }
      (void)!::write(p[1], &closed, sizeof closed);
      _exit(0);
    }
    ::close(p[1]);
    ready_fd = p[0];
  }
  bool WaitReady() {
    char c;
    return ::read(ready_fd, &c, 1) == 1;
  }
  int Closed() {
    int n = -1;
    (void)!::read(ready_fd, &n, sizeof n);
    ::close(ready_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return n;
  }
};

TEST(ServerFlood, HalfHeadersAreClosedAtTheDeadlineWithMemoryBounded) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max < kClients + 1000) GTEST_SKIP() << "descriptor limit below " << kClients;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);

  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<constant::MultiAddrListener>>(Engine&, std::string)> open;
    std::string half;  // half of a request header
  } cases[] = {
      {"shadowsocks",
       [](Engine& e, std::string addr) -> Result<std::shared_ptr<constant::MultiAddrListener>> {
         auto l = listener::shadowsocks::Listener::New(
             e.Env(), e.lc, {.enable = true, .listen = addr, .password = "p", .cipher = "aes-128-gcm"},
             e.tunnel, {}, kDeadline);
         if (!l) return Fail(l.error());
         return std::shared_ptr<constant::MultiAddrListener>(*l);
       },
       std::string(16 + 9, 'x')},  // the salt and half of the sealed length
      {"trojan",
       [](Engine& e, std::string addr) -> Result<std::shared_ptr<constant::MultiAddrListener>> {
         auto l = listener::trojan::Listener::New(
             e.Env(), e.lc,
             {.enable = true, .listen = addr, .users = {{"u", "p"}}, .allow_insecure = true},
             e.tunnel, {}, kDeadline);
         if (!l) return Fail(l.error());
         return std::shared_ptr<constant::MultiAddrListener>(*l);
       },
       std::string(28, 'a')},  // half of the key
      {"vmess",
       [](Engine& e, std::string addr) -> Result<std::shared_ptr<constant::MultiAddrListener>> {
         auto l = listener::vmess::Listener::New(
             e.Env(), e.lc,
             {.enable = true, .listen = addr, .users = {{"u", "1b2c3d4e-5f60-4718-9a0b-c1d2e3f4a5b6", 0}}},
             e.tunnel, {}, kDeadline);
         if (!l) return Fail(l.error());
         return std::shared_ptr<constant::MultiAddrListener>(*l);
       },
       std::string(8, 'v')},  // half of the auth id
      {"vless",
       [](Engine& e, std::string addr) -> Result<std::shared_ptr<constant::MultiAddrListener>> {
         auto l = listener::vless::Listener::New(
             e.Env(), e.lc,
             {.enable = true, .listen = addr,
              .users = {{"u", "1b2c3d4e-5f60-4718-9a0b-c1d2e3f4a5b6", ""}},
              .allow_insecure = true},
             e.tunnel, {}, kDeadline);
         if (!l) return Fail(l.error());
         return std::shared_ptr<constant::MultiAddrListener>(*l);
       },
       std::string(1, '\0') + std::string(8, 'v')},  // the version and half of the user id
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    auto l = c.open(engine, "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    const int port = (*l)->AddrList().front()->GetAddrPort()->port();
    const size_t before = HeapKiB();
    const long fds_before = OpenFds();
    Flood f;
    f.Start(port, c.half);
    ASSERT_TRUE(f.WaitReady());
    const auto opened = orvane::clock::System()->Now();
    // The last accepts are served: the server holds a descriptor for every client, or as many
    // as it held at once before the first deadline closes one (a loaded machine accepts slowly).
    long held = 0;
    (void)WaitUntil(
        [&] {
          held = std::max(held, OpenFds() - fds_before);
          return held >= kClients;
        },
        kDeadline, 5ms);
    const size_t during = HeapKiB();
    const int closed = f.Closed();
    const auto took = orvane::clock::System()->Now() - opened;
    const size_t after = HeapKiB();
    EXPECT_EQ(closed, kClients);
    // Nothing waits much longer than the deadline (generous: the machine is shared).
    EXPECT_LT(took, kDeadline + 20s);
    EXPECT_GE(held, kClients / 2) << "the server held few of the stalled clients at once";
    const double per_conn =
        double(during > before ? during - before : 0) * 1024 / double(std::max(held, 1L));
    std::printf("[flood] %s: %d stalled clients (%ld held at once), heap %zu KiB -> %zu KiB "
                "(%.0f bytes each), %zu KiB after they were closed, closed %.1f s after the last "
                "connect\n",
                c.name, kClients, held, before, during, per_conn, after,
                std::chrono::duration<double>(took).count());
    EXPECT_LT(per_conn, 16 * 1024) << "memory per stalled connection";
    EXPECT_LT(after, before + 16 * 1024) << "the closed connections' memory is released";
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace velora::e2e::servers
