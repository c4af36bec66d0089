// Our stack's TCP against the kernel's: the test's own network namespace holds a TUN adapter
// whose far end is our user-space stack, run in this process with a link between the two that
// loses and reorders packets. Kernel sockets of the namespace (blocking, on plain threads) talk to
// the stack: 1 GiB each way with the SHA-256 of both ends compared, 10,000 connections open at
// once, and the stack dialling a kernel port that is closed (refused by the kernel's RST) and one
// that listens. Needs root and /dev/net/tun.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "common/clock/clock.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "component/ipstack/stack.h"
#include "component/ipstack/tcp.h"
#include "platform/tundev/tundev.h"
#include "tests/e2e/peers.h"

namespace velora::testing {
namespace {

namespace asio = boost::asio;
namespace ipstack = orvane::component::ipstack;
namespace tundev = velora::platform::tundev;
using namespace std::chrono_literals;
using orvane::netip::AddrPort;

// A byte stream anyone can make again from its seed.
class Stream {
 public:
  explicit Stream(uint64_t seed) : s_(seed) {}
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      std::memcpy(p + i, &z, std::min<size_t>(8, n - i));
    }
  }

 private:
  uint64_t s_;
};

class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(c_, p, n); }
  std::string Hex() {
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(c_, d, &len);
    static const char* k = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) s += {k[d[i] >> 4], k[d[i] & 15]};
    return s;
  }

 private:
  EVP_MD_CTX* c_;
};

std::string StreamHash(uint64_t seed, uint64_t len) {
  Stream st(seed);
  Sha256 h;
  std::vector<uint8_t> b(1 << 16);
  for (uint64_t off = 0; off < len; off += b.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(b.size(), len - off));
    st.Fill(b.data(), n);
    h.Add(b.data(), n);
  }
  return h.Hex();
}

// What the stack does with connections to each port: 9000 hashes what arrives and answers the
// hash, 9001 sends the stream the first 16 bytes ask for (seed, length), 9002 echoes.
class Server final : public ipstack::Handler {
 public:
  explicit Server(asio::io_context& io) : io_(io) {}
  void HandleTCP(orvane::net::ConnPtr c, AddrPort, AddrPort dst) override {
    ++open;
    switch (dst.port()) {
      case 9000: orvane::runtime::Spawn(io_.get_executor(), Hash(this, c), "kernel tcp"); break;
      case 9001:
        source = std::dynamic_pointer_cast<ipstack::TcpConn>(c);
        orvane::runtime::Spawn(io_.get_executor(), Source(this, c), "kernel tcp");
        break;
      default: orvane::runtime::Spawn(io_.get_executor(), Echo(this, c), "kernel tcp"); break;
    }
  }
  void HandleUDP(orvane::net::PacketConnPtr, AddrPort, AddrPort) override {}
  ipstack::PingAction HandlePing(const orvane::netip::Addr&, const orvane::netip::Addr&) override {
    return ipstack::PingAction::kReply;
  }
  static orvane::net::Task<void> Hash(Server* self, orvane::net::ConnPtr c) {
    Sha256 h;
    std::vector<uint8_t> b(1 << 16);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      h.Add(b.data(), *n);
    }
    auto hex = h.Hex();
    (void)co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hex.data()), hex.size()));
    co_await orvane::net::wrap::CloseWrite(c);
    (void)c->Close();
    --self->open;
  }
  static orvane::net::Task<void> Source(Server* self, orvane::net::ConnPtr c) {
    uint8_t head[16];
    size_t got = 0;
    while (got < 16) {
      auto n = co_await c->Read(std::span<uint8_t>(head + got, 16 - got));
      if (!n) break;
      got += *n;
    }
    if (got == 16) {
      uint64_t seed, len;
      std::memcpy(&seed, head, 8);
      std::memcpy(&len, head + 8, 8);
      Stream st(seed);
      std::vector<uint8_t> b(1 << 16);
      for (uint64_t off = 0; off < len; off += b.size()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(b.size(), len - off));
        st.Fill(b.data(), n);
        if (!co_await c->Write(std::span<const uint8_t>(b.data(), n))) break;
      }
      co_await orvane::net::wrap::CloseWrite(c);
    }
    (void)c->Close();
    --self->open;
  }
  static orvane::net::Task<void> Echo(Server* self, orvane::net::ConnPtr c) {
    std::vector<uint8_t> b(512);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      if (!co_await c->Write(std::span<const uint8_t>(b.data(), *n))) break;
    }
    (void)c->Close();
    --self->open;
  }
  std::atomic<int> open{0};
  // The connection on which the stack sends.
  std::shared_ptr<ipstack::TcpConn> source;

 private:
  asio::io_context& io_;
};

// Loses and reorders packets in both directions between the adapter and the stack.
struct Link {
  double loss = 0, reorder = 0;
  std::mt19937 rng{11};
  std::atomic<uint64_t> dropped{0}, late{0};
  // Packets from the adapter larger than its MTU, and with their checksum left to us.
  std::atomic<uint64_t> oversized{0}, trusted{0};
};

int Connect(const char* host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, host, &sa.sin_addr);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class KernelTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and /dev/net/tun";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ns_ = "vk-tcp-" + std::to_string(getpid());
    if (system(("ip netns add " + ns_ + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "cannot create network namespaces";
    home_ = open("/proc/self/ns/net", O_RDONLY);
    int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    ASSERT_EQ(system("ip link set lo up"), 0);
    rlimit rl{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // offload: the adapter hands over segments of up to 64 KiB with their checksums unfilled.
  void Start(double loss, double reorder, bool offload = false) {
    auto dev = tundev::Open({.name = "vk0",
                             .mtu = 1500,
                             .inet4_address = {orvane::netip::MustParsePrefix("198.19.0.1/24")},
                             .offload = offload});
    ASSERT_TRUE(dev) << dev.error().Text();
    dev_ = *dev;
    ASSERT_EQ(system("ip route add 10.77.0.0/16 dev vk0"), 0);
    link_.loss = loss;
    link_.reorder = reorder;
    server_ = std::make_shared<Server>(io_);
    stack_ = *ipstack::Stack::New(
        io_.get_executor(),
        {.local_prefixes = {orvane::netip::MustParsePrefix("10.77.0.1/32")},
         .mtu = 1500,
         .promiscuous = true,
         .clock = clock_},
        server_);
    std::weak_ptr<tundev::Device> wdev = dev_;
    stack_->SetOutput([this, wdev](std::span<const uint8_t> p) {
      Pass(p, [wdev](std::span<const uint8_t> q) {
        if (auto d = wdev.lock()) d->Write(q);
      });
    });
    std::weak_ptr<ipstack::Stack> wst = stack_;
    dev_->Start(io_.get_executor(), [this, wst](std::span<const uint8_t> p, bool trusted) {
      if (p.size() > 1500) ++link_.oversized;
      if (trusted) ++link_.trusted;
      Pass(p, [wst, trusted](std::span<const uint8_t> q) {
        if (auto s = wst.lock()) s->Input(q, trusted);
      });
    });
    runner_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  // The link: a lost packet is gone, a late one arrives 2 ms later, behind those sent meanwhile.
  template <class F>
  void Pass(std::span<const uint8_t> p, F deliver) {
    std::uniform_real_distribution<> u(0, 1);
    if (link_.loss > 0 && u(link_.rng) < link_.loss) {
      ++link_.dropped;
      return;
    }
    if (link_.reorder > 0 && u(link_.rng) < link_.reorder) {
      ++link_.late;
      auto t = std::shared_ptr<orvane::clock::Timer>(clock_->NewTimer(io_.get_executor()));
      std::vector<uint8_t> copy(p.begin(), p.end());
      t->AsyncWait(clock_->Now() + 2ms, [t, deliver, copy = std::move(copy)](auto) { deliver(copy); });
      return;
    }
    deliver(p);
  }
  void TearDown() override {
    if (stack_) asio::post(io_, [s = stack_] { (void)s->Close(); });
    if (dev_) (void)dev_->Close();
    io_.stop();
    if (runner_.joinable()) runner_.join();
    stack_.reset();
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (!ns_.empty()) (void)system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
  }
  // Runs fn on the stack's thread and waits for its result.
  template <class T>
  T OnStack(std::function<orvane::net::Task<T>()> fn) {
    std::promise<T> p;
    orvane::runtime::Spawn(io_.get_executor(), [&]() -> orvane::net::Task<void> {
      p.set_value(co_await fn());
    }, "kernel tcp test");
    return p.get_future().get();
  }

  std::string ns_;
  int home_ = -1;
  asio::io_context io_;
  orvane::clock::ClockPtr clock_ = orvane::clock::System();
  tundev::DevicePtr dev_;
  std::shared_ptr<Server> server_;
  ipstack::StackPtr stack_;
  Link link_;
  std::thread runner_;
};

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The kernel sends `len` bytes into the stack and receives as many from it, at the same time;
// both ends hash what they got.
struct Transfer {
  std::string up_hash, down_hash;
  double up_s = 0, down_s = 0;
};
Transfer BothWays(uint64_t len, const orvane::clock::ClockPtr& clock) {
  Transfer r;
  const auto t0 = clock->Now();
  auto since = [&] { return std::chrono::duration<double>(clock->Now() - t0).count(); };
  std::thread up([&] {
    int fd = Connect("10.77.0.9", 9000);
    if (fd < 0) return;
    Stream st(1);
    std::vector<uint8_t> b(1 << 16);
    bool ok = true;
    for (uint64_t off = 0; off < len && ok; off += b.size()) {
      st.Fill(b.data(), b.size());
      ok = SendAll(fd, b.data(), static_cast<size_t>(std::min<uint64_t>(b.size(), len - off)));
    }
    shutdown(fd, SHUT_WR);
    char hex[64];
    size_t got = 0;
    while (ok && got < sizeof hex) {
      ssize_t n = recv(fd, hex + got, sizeof hex - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    r.up_hash.assign(hex, got);
    r.up_s = since();
    close(fd);
  });
  std::thread down([&] {
    int fd = Connect("10.77.0.9", 9001);
    if (fd < 0) return;
    uint64_t head[2] = {2, len};
    if (!SendAll(fd, reinterpret_cast<uint8_t*>(head), sizeof head)) return;
    Sha256 h;
    std::vector<uint8_t> b(1 << 16);
    for (;;) {
      ssize_t n = recv(fd, b.data(), b.size(), 0);
      if (n <= 0) break;
      h.Add(b.data(), static_cast<size_t>(n));
    }
    r.down_hash = h.Hex();
    r.down_s = since();
    close(fd);
  });
  up.join();
  down.join();
  return r;
}

// 1 GiB each way over a link that loses 0.5% and delays 0.5% of the packets each way. The
// stack's sending direction must recover about as fast as the kernel's: before SACK recovery
// counted duplicates whatever the window said and tails were probed, it took four times as long
// (over a hundred retransmission timeouts of 200 ms or more).
TEST_F(KernelTcp, OneGibEachWayUnderLossAndReordering) {
  Start(0.005, 0.005);
  const auto r = BothWays(kGiB, clock_);
  std::printf("1 GiB up in %.1f s, down in %.1f s; %llu packets lost, %llu late\n", r.up_s,
              r.down_s, static_cast<unsigned long long>(link_.dropped.load()),
              static_cast<unsigned long long>(link_.late.load()));
  ipstack::TcpConn::Counters st;
  if (auto src = server_->source) {
    st = OnStack<ipstack::TcpConn::Counters>(
        [src]() -> orvane::net::Task<ipstack::TcpConn::Counters> { co_return src->Stats(); });
    std::printf("stack sender: %llu fast recoveries, %llu timeouts, %llu segments retransmitted, "
                "%llu reductions undone, %llu tail probes\n",
                static_cast<unsigned long long>(st.fast_recoveries),
                static_cast<unsigned long long>(st.timeouts),
                static_cast<unsigned long long>(st.retransmitted),
                static_cast<unsigned long long>(st.undone),
                static_cast<unsigned long long>(st.probes));
  }
  EXPECT_EQ(r.up_hash, StreamHash(1, kGiB)) << "kernel -> stack";
  EXPECT_EQ(r.down_hash, StreamHash(2, kGiB)) << "stack -> kernel";
  EXPECT_GT(link_.dropped.load(), 1000u) << "the link lost too little to test recovery";
  EXPECT_GT(link_.late.load(), 1000u);
  EXPECT_GT(st.fast_recoveries, 1000u);
  // About 3,000 of the stack's segments are lost; the timer may repair a few dozen of them (a
  // repair lost again with nothing sent after it), not hundreds.
  EXPECT_LT(st.timeouts, 100u) << "losses repaired by the timer instead of fast recovery";
}

// With offload the kernel hands the stack segments of up to 64 KiB (whatever the MTU) with their
// checksums unfilled; both directions still arrive whole.
TEST_F(KernelTcp, OffloadedAdapterCarriesLargeSegmentsBothWays) {
  Start(0, 0, true);
  constexpr uint64_t kLen = uint64_t{256} << 20;
  const auto r = BothWays(kLen, clock_);
  std::printf("256 MiB up in %.1f s, down in %.1f s; %llu packets over the MTU\n", r.up_s,
              r.down_s, static_cast<unsigned long long>(link_.oversized.load()));
  EXPECT_EQ(r.up_hash, StreamHash(1, kLen)) << "kernel -> stack";
  EXPECT_EQ(r.down_hash, StreamHash(2, kLen)) << "stack -> kernel";
  EXPECT_GT(link_.oversized.load(), 100u) << "the kernel did not hand over large segments";
  EXPECT_GT(link_.trusted.load(), 100u) << "no packet came with its checksum left to us";
}

// 10,000 kernel connections into the stack, all open at once, each echoing its own bytes.
TEST_F(KernelTcp, TenThousandConnectionsAtOnce) {
  Start(0, 0);
  constexpr int kConns = 10000;
  std::vector<int> fds;
  fds.reserve(kConns);
  int failed = 0;
  for (int i = 0; i < kConns; ++i) {
    // Spread over destination addresses so the client's ports suffice.
    std::string host = "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    int fd = Connect(host.c_str(), 9002);
    if (fd < 0) {
      ++failed;
      continue;
    }
    uint32_t v = static_cast<uint32_t>(i);
    if (!SendAll(fd, reinterpret_cast<uint8_t*>(&v), 4)) ++failed;
    fds.push_back(fd);
  }
  ASSERT_EQ(failed, 0);
  int wrong = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    uint32_t v = 0;
    if (recv(fds[i], &v, 4, MSG_WAITALL) != 4 || v != i) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server_->open.load(), kConns) << "every connection is open in the stack at once";
  size_t in_stack = OnStack<size_t>([this]() -> orvane::net::Task<size_t> { co_return stack_->TcpCount(); });
  EXPECT_GE(in_stack, size_t{kConns});
  for (int fd : fds) close(fd);
  // 10,000 closes on a machine busy with other tests can take a while; each must arrive.
  for (int i = 0; i < 600 && server_->open.load() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->open.load(), 0) << "every close reached the stack";
}

// The stack dials kernel sockets: a closed port is refused by the kernel's RST, an open one
// carries data both ways.
TEST_F(KernelTcp, StackDialsAClosedAndAnOpenKernelPort) {
  Start(0, 0);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7001);
  inet_pton(AF_INET, "198.19.0.1", &sa.sin_addr);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  std::thread echo([&] {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char b[4096];
    for (;;) {
      ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      SendAll(c, reinterpret_cast<uint8_t*>(b), static_cast<size_t>(n));
    }
    close(c);
  });

  auto refused = OnStack<std::string>([this]() -> orvane::net::Task<std::string> {
    auto c = co_await stack_->DialTCP(orvane::netip::MustParseAddrPort("198.19.0.1:7002"));
    co_return c ? std::string("connected") : c.error().Text();
  });
  EXPECT_NE(refused.find("connection refused"), std::string::npos) << refused;

  auto echoed = OnStack<std::string>([this]() -> orvane::net::Task<std::string> {
    auto c = co_await stack_->DialTCP(orvane::netip::MustParseAddrPort("198.19.0.1:7001"));
    if (!c) co_return c.error().Text();
    const std::string msg(100000, 'k');
    if (!co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())))
      co_return "write failed";
    std::string got;
    std::vector<uint8_t> b(65536);
    while (got.size() < msg.size()) {
      auto n = co_await (*c)->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    (void)(*c)->Close();
    co_return got == msg ? "echoed" : "got " + std::to_string(got.size());
  });
  EXPECT_EQ(echoed, "echoed");
  shutdown(ls, SHUT_RDWR);
  close(ls);
  echo.join();
}

}  // namespace
}  // namespace velora::testing
