// The heap an idle proxied connection holds, counted by the allocator: SOCKS5 clients through the
// mixed listener, the tunnel and the real DIRECT outbound to a server, as in the engine, each
// exchange once and then stay open. Every allocation of this program goes through a counting
// layer over the C library's allocator, so the figure is the bytes of the blocks the engine keeps
// per connection (not resident pages); the test's own clients and server use plain descriptors.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "adapter/adapter_testing.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/proxy.h"
#include "common/clock/clock.h"
#include "common/rcumap/reclaim.h"
#include "common/runtime/socket_states.h"
#include "common/testsupport/wait_testing.h"
#include "listener/mixed/mixed.h"
#include "tunnel/tunnel.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IDLE_MEMORY_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IDLE_MEMORY_SANITIZED 1
#endif

#ifndef IDLE_MEMORY_SANITIZED
// The counting layer: the usable size of every live block, whichever entry point made it.
namespace {
std::atomic<int64_t> g_live{0};
void Add(void* p) {
  if (p) g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
void Sub(void* p) {
  if (p) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) noexcept {
  void* p = __libc_malloc(n);
  Add(p);
  return p;
}
void* calloc(size_t n, size_t size) noexcept {
  void* p = __libc_calloc(n, size);
  Add(p);
  return p;
}
void* realloc(void* old, size_t n) noexcept {
  const int64_t before = old ? static_cast<int64_t>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  if (p) {
    g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)) - before,
                     std::memory_order_relaxed);
  } else if (old && n == 0) {
    g_live.fetch_sub(before, std::memory_order_relaxed);
  }
  return p;
}
void free(void* p) noexcept {
  Sub(p);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) noexcept {
  void* p = __libc_memalign(align, n);
  Add(p);
  return p;
}
void* aligned_alloc(size_t align, size_t n) noexcept { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) noexcept {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) noexcept { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n); }
void* pvalloc(size_t n) noexcept {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return memalign(page, (n + page - 1) / page * page);
}
}  // extern "C"
#endif

namespace orvane::listener {
namespace {

using namespace std::chrono_literals;

constexpr size_t kEcho = 1000;

template <class P>
bool Until(P pred) {
  return testsupport::WaitUntil(pred, 30s, 10ms);
}

bool SendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool RecvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The test's side of the connections, in plain descriptors: a server that accepts each upstream
// connection in turn, and the clients.
class Ends {
 public:
  Ends() {
    server_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(server_, 1024) == 0 &&
        ::getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    fds_.reserve(4096);
  }
  ~Ends() { CloseAll(); }
  uint16_t ServerPort() const { return port_; }

  // A SOCKS5 CONNECT to the server through the listener on proxy_port (from 127.0.0.2, so that
  // the direct outbound never takes a client for one of its own sockets), then kEcho bytes
  // echoed by the server; both ends stay open.
  bool Open(uint16_t proxy_port) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    fds_.push_back(c);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(proxy_port);
    if (::bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return false;
    }
    const uint8_t hello[] = {5, 1, 0};
    uint8_t method[2];
    uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port_ >> 8),
                       static_cast<uint8_t>(port_)};
    uint8_t reply[10];
    if (!SendAll(c, hello, sizeof hello) || !RecvAll(c, method, sizeof method) ||
        method[1] != 0 || !SendAll(c, req, sizeof req) || !RecvAll(c, reply, sizeof reply) ||
        reply[1] != 0) {
      return false;
    }
    const int s = ::accept(server_, nullptr, nullptr);
    if (s < 0) return false;
    fds_.push_back(s);
    char out[kEcho], back[kEcho];
    std::memset(out, 'x', sizeof out);
    return SendAll(c, out, sizeof out) && RecvAll(s, back, sizeof back) &&
           SendAll(s, back, sizeof back) && RecvAll(c, back, sizeof back) &&
           std::memcmp(out, back, sizeof out) == 0;
  }
  // How many descriptors are open; CloseFrom(Mark()) later closes those opened in between.
  size_t Mark() const { return fds_.size(); }
  void CloseFrom(size_t mark) {
    for (size_t i = mark; i < fds_.size(); ++i) ::close(fds_[i]);
    fds_.resize(mark);
  }
  void CloseAll() { CloseFrom(0); }

 private:
  int server_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fds_;
};

#ifndef IDLE_MEMORY_SANITIZED
TEST(MixedIdleMemory, AnIdleProxiedConnectionHoldsLittleHeap) {
  // Measured at 7,504 bytes per connection (one worker, g++ 12): the relay's state with one
  // pending wait per direction, the two sockets' connections, the metadata, the tracker and the
  // listener's and tunnel's frames. With a coroutine per relay direction and the tunnel's whole
  // set-up frame kept for the connection's life it was 13,617. The bound leaves room for another
  // compiler's frame layout, not for another coroutine frame per direction.
  constexpr int64_t kBound = 8 * 1024;
  constexpr int kWarm = 20;
  constexpr int kConns = 200;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  runtime::Runtime rt{runtime::Runtime::Options{1, 1}};
  // As the engine root does: the event loop's per-socket states are made up front.
  runtime::ReserveSocketStates(rt.Workers(), runtime::kReservedSockets);
  tunnel::statistic::Manager stats;
  auto tun =
      tunnel::NewTunnel({.workers = &rt.Workers(), .clock = clock::System(), .stats = &stats});
  auto env = adapter::outbound::testing::TestEnvironment();
  tun->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect(env),
                                                   adapter::testing::TestProxyDeps())}},
                     {});
  tun->SetMode(tunnel::TunnelMode::kDirect);
  tun->OnRunning();
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("127.0.0.0/8")});
  AuthServer cfg{.enable = true, .listen = "127.0.0.1:0"};
  auto mixed = mixed::New({&rt.Workers(), settings, auth::NewStore(), {}, clock::System(), nullptr,
                           std::make_shared<component::ca::TrustStore>()},
                          adapter::inbound::ListenConfig(settings, clock::System()), cfg, tun);
  ASSERT_TRUE(mixed) << mixed.error().Text();
  const auto address = (*mixed)->Address();
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

  Ends ends;
  ASSERT_NE(ends.ServerPort(), 0);
  // The worker's thread, to see it idle.
  std::promise<pid_t> worker_tid;
  boost::asio::post(rt.Workers().At(0).GetExecutor(),
                    [&] { worker_tid.set_value(testsupport::ThreadId()); });
  const pid_t worker = worker_tid.get_future().get();
  // The tracked connections are n, the worker has run all that they gave it and sleeps in its
  // wait for the sockets, and what closed connections retired is destroyed: what the heap holds
  // then is what idle connections hold.
  auto settled = [&](int n) {
    const bool idle = Until([&] {
      return stats.Count() == static_cast<size_t>(n) && testsupport::ThreadAsleep(worker);
    });
    rcumap::reclaim::Barrier();
    return idle;
  };
  // The first connections warm the pools and caches up.
  for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(ends.Open(port)) << "connection " << i;
  ASSERT_TRUE(settled(kWarm));
  const int64_t warm = g_live.load();
  const size_t mark = ends.Mark();
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(ends.Open(port)) << "connection " << kWarm + i;
  ASSERT_TRUE(settled(kWarm + kConns));
  const int64_t held = g_live.load();
  const int64_t per = (held - warm) / kConns;
  std::printf("heap per idle proxied connection: %lld bytes\n", static_cast<long long>(per));
  RecordProperty("bytes_per_idle_connection", static_cast<int>(per));
  EXPECT_GT(per, 0);
  EXPECT_LE(per, kBound);

  // Everything a connection held goes when it closes.
  ends.CloseFrom(mark);
  ASSERT_TRUE(settled(kWarm));
  const int64_t after = g_live.load();
  std::printf("heap still held per closed connection: %lld bytes\n",
              static_cast<long long>((after - warm) / kConns));
  EXPECT_LT((after - warm) / kConns, 128) << "bytes per closed connection still held";
  ends.CloseAll();
  ASSERT_TRUE(settled(0));
  (void)(*mixed)->Close();
  tun->Close();
  rt.Stop();
}
#else
TEST(MixedIdleMemory, AnIdleProxiedConnectionHoldsLittleHeap) {
  GTEST_SKIP() << "the sanitizer's allocator cannot be counted from here";
}
#endif

}  // namespace
}  // namespace orvane::listener
