// The heap an idle TCP connection of a promiscuous stack holds: established, no data, with a
// reader waiting for bytes from another thread's executor (as the TUN listener's relay does,
// from the worker its outbound side runs on). Every operator new of this test binary goes
// through a counter of the blocks' real sizes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"
#include "component/ipstack/packet.h"
#include "component/ipstack/stack.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IDLE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IDLE_TEST_SANITIZED 1
#endif
#endif

namespace {

// Live heap bytes (as malloc_usable_size counts them, which is what a block costs) and blocks,
// and the live blocks by size in 16-byte steps.
std::atomic<long> live_bytes{0}, live_blocks{0};
constexpr size_t kBuckets = 1024;  // the last one holds every block of 16 KiB and more
std::array<std::atomic<long>, kBuckets> by_size{};

size_t Bucket(size_t usable) { return std::min(usable / 16, kBuckets - 1); }

void* Allocate(size_t n, size_t align = 0) {
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (std::max<size_t>(n, 1) + align - 1) / align * align)
                : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t u = malloc_usable_size(p);
  live_bytes.fetch_add(static_cast<long>(u), std::memory_order_relaxed);
  live_blocks.fetch_add(1, std::memory_order_relaxed);
  by_size[Bucket(u)].fetch_add(1, std::memory_order_relaxed);
  return p;
}
void Free(void* p) {
  if (!p) return;
  const size_t u = malloc_usable_size(p);
  live_bytes.fetch_sub(static_cast<long>(u), std::memory_order_relaxed);
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  by_size[Bucket(u)].fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
// Asio's frames and handlers come through the aligned forms.
void* operator new(size_t n, std::align_val_t a) { return Allocate(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return Allocate(n, size_t(a)); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace orvane::component::ipstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Snapshot {
  long heap;  // every block of the C heap in use (Asio takes its frames from there directly)
  long bytes, blocks;
  std::array<long, kBuckets> sizes;
  static Snapshot Take() {
    Snapshot s{static_cast<long>(mallinfo2().uordblks), live_bytes.load(), live_blocks.load(), {}};
    for (size_t i = 0; i < kBuckets; ++i) s.sizes[i] = by_size[i].load();
    return s;
  }
};

// Hands every connection to a reader on the other executor that waits for bytes there as the
// relay does: a loan of the connection's received bytes. Or, when kept, keeps them for a test.
class LendingReader final : public Handler {
 public:
  explicit LendingReader(net::Executor other) : other_(std::move(other)) {}
  void HandleTCP(net::ConnPtr c, AddrPort, AddrPort) override {
    ++accepted;
    if (keep) {
      kept.push_back(std::move(c));
      return;
    }
    ++readers;
    runtime::Spawn(other_, Read(std::move(c), &lending, &ended), "idle reader");
  }
  bool keep = false;
  std::vector<net::ConnPtr> kept;  // on the stack's executor
  void HandleUDP(net::PacketConnPtr, AddrPort, AddrPort) override {}
  PingAction HandlePing(const Addr&, const Addr&) override { return PingAction::kDrop; }
  static net::Task<void> Read(net::ConnPtr c, std::atomic<int>* lending, std::atomic<int>* ended) {
    auto* lender = dynamic_cast<net::ReadLender*>(c.get());
    // First a short wait for the client's first bytes under a read deadline, as the tunnel
    // does before it dials; the deadline is removed after.
    std::array<uint8_t, 1> first;
    (void)c->SetReadDeadline(clock::System()->Now() + 5ms);
    (void)co_await c->Read(first);
    (void)c->SetReadDeadline({});
    ++*lending;
    for (;;) {
      auto got = co_await lender->Borrow(64 * 1024);
      if (!got) break;
      lender->Return(got->size());
    }
    (void)c->Close();
    ++*ended;
  }
  // Readers spawned, past their first wait (lending), ended.
  std::atomic<int> accepted{0}, readers{0}, lending{0}, ended{0};

 private:
  net::Executor other_;
};

class IdleMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<pid_t> tid;
    worker_ = std::thread([this, &tid] {
      tid.set_value(testsupport::ThreadId());
      other_.run();
    });
    worker_tid_ = tid.get_future().get();
    handler_ = std::make_shared<LendingReader>(other_.get_executor());
    stack_ = *Stack::New(io_.get_executor(),
                         {.promiscuous = true, .clock = clock::System()}, handler_);
    stack_->SetOutput([this](std::span<const uint8_t> p) {
      auto ip = ParseIP(p);
      if (!ip) return;
      auto s = ParseTCP(ip->payload, ip->src, ip->dst);
      if (s && (s->flags & kSYN)) syn_ack_iss_ = s->seq;
      if (s && (s->flags & kRST)) ++resets_;
    });
  }
  void TearDown() override {
    (void)stack_->Close();
    Poll();
    guard_.reset();
    worker_.join();
  }
  // Drains the stack's executor, and waits for the other one to settle, until neither has work:
  // every reader is past its first wait (a real 5 ms), the other executor has run what was
  // handed to it and its thread sleeps in its wait, and the stack's has nothing to run, before
  // and after that look.
  void Settle() {
    ASSERT_TRUE(testsupport::WaitUntil(
        [this] {
          Fence();
          io_.restart();
          if (io_.poll() != 0 || handler_->lending.load() != handler_->readers.load() ||
              !testsupport::ThreadAsleep(worker_tid_)) {
            return false;
          }
          io_.restart();
          return io_.poll() == 0;
        },
        10s, 0ms));
  }
  // Returns once the other executor has run what was posted to it before.
  void Fence() {
    std::promise<void> done;
    asio::post(other_, [&done] { done.set_value(); });
    done.get_future().wait();
  }
  void Poll() {
    io_.restart();
    io_.poll();
  }
  // A client handshake from port `port`, with the options a Linux client sends.
  void Open(uint16_t port) {
    const AddrPort client = Client(port);
    TcpOut syn{.src = client, .dst = server_, .seq = 1000, .flags = kSYN, .window = 64240,
               .mss = 1460, .wscale = 7, .sack_permitted = true,
               .timestamp = std::make_pair(1u, 0u)};
    Send(syn);
    TcpOut ack{.src = client, .dst = server_, .seq = 1001, .ack = syn_ack_iss_ + 1,
               .flags = kACK, .window = 502, .timestamp = std::make_pair(2u, 1u)};
    Send(ack);
  }
  static AddrPort Client(uint16_t port) {
    return AddrPort(netip::MustParseAddr("10.7.0.1"), port);
  }
  void Send(const TcpOut& t, std::span<const uint8_t> payload = {}) {
    std::vector<uint8_t> pkt;
    BuildTCP(pkt, t, payload);
    stack_->Input(pkt);
    Poll();
  }

  asio::io_context io_, other_;
  pid_t worker_tid_ = 0;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ =
      asio::make_work_guard(other_);
  std::thread worker_;
  std::shared_ptr<LendingReader> handler_;
  StackPtr stack_;
  AddrPort server_ = netip::MustParseAddrPort("10.8.0.1:443");
  uint32_t syn_ack_iss_ = 0;
  int resets_ = 0;
};

// The bound: what an idle connection holds here (3.6 KB with g++ 12: the connection, its table
// entry, its timer and the timer's wait, the parked read and its caller's frames, and the test
// reader's own frames, which stand for the relay's), with some room for other compilers. The
// hand-over this replaced (a waiting task spawned on the stack's executor) held 1.4 KB more.
constexpr double kBoundPerConnection = 4096;

// Each case opens its connections (the client sending `request` bytes first, which the reader
// takes), waits until they are quiet, and counts what they hold then.
TEST_F(IdleMemory, AnIdleConnectionWithAWaitingReaderHoldsLittleHeap) {
#ifdef IDLE_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator: the C heap's figures do not show its blocks";
#endif
  struct Case {
    const char* name;
    size_t request;
  } cases[] = {{"quiet from the start", 0}, {"quiet after a request", 300}};
  constexpr int kWarm = 64, kIdle = 512;
  uint16_t port = 20000;
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> request(c.request, 'q');
    auto open = [&] {
      const uint16_t p = port++;
      Open(p);
      if (!request.empty())
        Send({.src = Client(p), .dst = server_, .seq = 1001, .ack = syn_ack_iss_ + 1,
              .flags = kACK | kPSH, .window = 502},
             request);
      ++opened;
    };
    // The first connections also fill the executors' and the allocator's caches.
    for (int i = 0; i < kWarm; ++i) open();
    Settle();
    ASSERT_EQ(handler_->accepted, opened);
    const auto before = Snapshot::Take();
    if (before.heap == 0) GTEST_SKIP() << "the allocator reports no heap figures";
    for (int i = 0; i < kIdle; ++i) open();
    Settle();
    const auto after = Snapshot::Take();
    ASSERT_EQ(handler_->accepted, opened);
    ASSERT_EQ(stack_->TcpCount(), size_t(opened));
    EXPECT_EQ(handler_->ended, 0) << "a reader stopped waiting";
    EXPECT_EQ(resets_, 0);

    const double per = double(after.heap - before.heap) / kIdle;
    const double per_new = double(after.bytes - before.bytes) / kIdle;
    const double blocks = double(after.blocks - before.blocks) / kIdle;
    std::string held;
    for (size_t i = 0; i < kBuckets; ++i) {
      const long d = after.sizes[i] - before.sizes[i];
      if (d >= kIdle / 2)
        held += " " + std::to_string(double(d) / kIdle).substr(0, 4) + "x" +
                (i + 1 == kBuckets ? std::string(">=16K") : std::to_string(i * 16 + 8));
    }
    RecordProperty(std::string("bytes_per_connection, ") + c.name, std::to_string(per));
    std::printf("idle connection, %s: %.0f bytes of heap, of which %.0f in %.1f blocks from "
                "operator new; those by size:%s\n",
                c.name, per, per_new, blocks, held.c_str());
    EXPECT_LE(per, kBoundPerConnection) << "blocks per connection by size:" << held;
  }

  // Every connection and reader goes away with the stack, and so does what they held.
  const auto open_all = Snapshot::Take();
  (void)stack_->Close();
  Settle();
  EXPECT_EQ(handler_->ended, opened);
  const auto closed = Snapshot::Take();
  EXPECT_LT(closed.bytes, open_all.bytes - long{opened} * 1024)
      << "closed connections left heap behind";
}

// A read from the other executor parks in the connection; whatever ends it there (bytes, the
// peer's FIN, a close, the caller's cancellation, a deadline set before or during the wait)
// resumes the reader on its own executor with what a read on the stack's executor would give,
// and the connection serves the next read as usual.
TEST_F(IdleMemory, ParkedReadsEndAsReadsDo) {
  enum class Op { kBorrow, kRead, kWait };
  enum class End { kBytes, kFin, kClose, kCancel, kDeadlineDuring, kDeadlineBefore };
  struct Case {
    const char* name;
    Op op;
    End end;
  } cases[] = {
      {"loan, bytes", Op::kBorrow, End::kBytes},
      {"read, bytes", Op::kRead, End::kBytes},
      {"wait, bytes", Op::kWait, End::kBytes},
      {"loan, FIN", Op::kBorrow, End::kFin},
      {"read, FIN", Op::kRead, End::kFin},
      {"loan, close", Op::kBorrow, End::kClose},
      {"read, close", Op::kRead, End::kClose},
      {"loan, cancellation", Op::kBorrow, End::kCancel},
      {"read, cancellation", Op::kRead, End::kCancel},
      {"wait, cancellation", Op::kWait, End::kCancel},
      {"loan, deadline set while it waits", Op::kBorrow, End::kDeadlineDuring},
      {"read, deadline set while it waits", Op::kRead, End::kDeadlineDuring},
      {"loan, deadline set before", Op::kBorrow, End::kDeadlineBefore},
  };
  handler_->keep = true;
  uint16_t port = 30000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(++port);
    Settle();
    ASSERT_EQ(handler_->kept.size(), 1u);
    auto conn = std::move(handler_->kept.back());
    handler_->kept.clear();
    auto* lender = dynamic_cast<net::ReadLender*>(conn.get());
    auto* waiter = dynamic_cast<net::ReadWaiter*>(conn.get());
    ASSERT_TRUE(lender && waiter);
    const uint32_t peer_ack = syn_ack_iss_ + 1;

    struct Outcome {
      std::atomic<bool> done{false};
      bool on_other = false;
      Result<size_t> got = Fail("not done");
      std::vector<uint8_t> bytes;
    };
    auto out = std::make_shared<Outcome>();
    asio::cancellation_signal cancel;
    if (c.end == End::kDeadlineBefore) (void)conn->SetReadDeadline(clock::System()->Now() + 50ms);
    auto read = [&, out, conn]() -> net::Task<void> {
      Result<size_t> r = Fail("unset");
      std::vector<uint8_t> buf(4096);
      if (c.op == Op::kBorrow) {
        auto got = co_await lender->Borrow(4096);
        if (got) {
          out->bytes.assign(got->begin(), got->end());
          lender->Return(got->size());
          r = got->size();
        } else {
          r = Fail(got.error());
        }
      } else if (c.op == Op::kRead) {
        r = co_await conn->Read(buf);
        if (r) out->bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      } else {
        co_await waiter->WaitReadable();
        r = 0;
      }
      out->on_other = other_.get_executor().running_in_this_thread();
      out->got = std::move(r);
    };
    // The read runs under a cancellation slot of its own, on the other executor.
    runtime::Spawn(other_.get_executor(), [&, out, read]() -> net::Task<void> {
      auto task = read();
      auto token = asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable);
      co_await asio::co_spawn(other_.get_executor(), std::move(task), token);
      out->done = true;
    }, "parked read");
    Settle();
    if (c.end != End::kDeadlineBefore) {
      ASSERT_FALSE(out->done) << "the read did not wait";
    }
    const std::vector<uint8_t> data = {'p', 'a', 'r', 'k', 'e', 'd'};
    const auto t0 = clock::System()->Now();
    switch (c.end) {
      case End::kBytes:
        Send({.src = Client(port), .dst = server_, .seq = 1001, .ack = peer_ack,
              .flags = kACK | kPSH, .window = 502},
             data);
        break;
      case End::kFin:
        Send({.src = Client(port), .dst = server_, .seq = 1001, .ack = peer_ack,
              .flags = kACK | kFIN, .window = 502});
        break;
      case End::kClose:
        asio::post(other_, [conn] { (void)conn->Close(); });
        break;
      case End::kCancel:
        asio::post(other_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        break;
      case End::kDeadlineDuring:
        (void)conn->SetReadDeadline(t0 + 50ms);
        break;
      case End::kDeadlineBefore:
        break;
    }
    for (int i = 0; i < 500 && !out->done; ++i) {
      Poll();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(out->done) << "the read did not end";
    EXPECT_TRUE(out->on_other) << "the reader resumed away from its executor";
    switch (c.end) {
      case End::kBytes:
        ASSERT_TRUE(out->got) << out->got.error().Text();
        if (c.op == Op::kWait) break;
        EXPECT_EQ(out->bytes, data);
        break;
      case End::kFin:
        ASSERT_FALSE(out->got);
        EXPECT_TRUE(Is(out->got.error(), net::ErrEOF())) << out->got.error().Text();
        break;
      case End::kClose:
        ASSERT_FALSE(out->got);
        EXPECT_TRUE(Is(out->got.error(), net::ErrClosed())) << out->got.error().Text();
        break;
      case End::kCancel:
        if (c.op == Op::kWait) break;
        ASSERT_FALSE(out->got);
        EXPECT_TRUE(Is(out->got.error(), net::ErrCanceled())) << out->got.error().Text();
        break;
      case End::kDeadlineDuring:
      case End::kDeadlineBefore:
        ASSERT_FALSE(out->got);
        EXPECT_TRUE(Is(out->got.error(), net::ErrDeadlineExceeded())) << out->got.error().Text();
        EXPECT_GE(clock::System()->Now() - t0, c.end == End::kDeadlineDuring ? 40ms : 0ms)
            << "ended before the deadline";
        break;
    }
    // After a cancellation or a deadline the connection still reads: the next bytes come to
    // the next loan.
    if (c.end == End::kCancel || c.end == End::kDeadlineDuring ||
        c.end == End::kDeadlineBefore) {
      (void)conn->SetReadDeadline({});
      auto next = std::make_shared<Outcome>();
      runtime::Spawn(other_.get_executor(), [next, lender]() -> net::Task<void> {
        auto got = co_await lender->Borrow(4096);
        if (got) {
          next->bytes.assign(got->begin(), got->end());
          lender->Return(got->size());
          next->got = got->size();
        } else {
          next->got = Fail(got.error());
        }
        next->done = true;
      }, "next read");
      Settle();
      EXPECT_FALSE(next->done) << "a read after the ended one did not wait";
      Send({.src = Client(port), .dst = server_, .seq = 1001, .ack = peer_ack,
            .flags = kACK | kPSH, .window = 502},
           data);
      for (int i = 0; i < 500 && !next->done; ++i) {
        Poll();
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(next->done) << "the next read did not end";
      ASSERT_TRUE(next->got) << next->got.error().Text();
      EXPECT_EQ(next->bytes, data);
    }
    asio::post(other_, [conn] { (void)conn->Close(); });
    Settle();
  }
}

// A write that waits for room (the peer acknowledges nothing) ends at a write deadline set
// while it waits, the connection's first: the deadline is made then and the write is bound to it.
TEST_F(IdleMemory, AWaitingWriteEndsAtADeadlineSetWhileItWaits) {
  handler_->keep = true;
  Open(40000);
  Settle();
  ASSERT_EQ(handler_->kept.size(), 1u);
  auto conn = std::move(handler_->kept.back());
  handler_->kept.clear();
  struct Outcome {
    std::atomic<bool> done{false};
    Result<size_t> got = Fail("not done");
  };
  auto out = std::make_shared<Outcome>();
  // More than the send buffer holds.
  auto data = std::make_shared<std::vector<uint8_t>>(3 << 20, 'w');
  runtime::Spawn(other_.get_executor(), [out, conn, data]() -> net::Task<void> {
    out->got = co_await conn->Write(*data);
    out->done = true;
  }, "blocked write");
  Settle();
  ASSERT_FALSE(out->done) << "the write did not wait for room";
  const auto t0 = clock::System()->Now();
  (void)conn->SetWriteDeadline(t0 + 50ms);
  for (int i = 0; i < 1000 && !out->done; ++i) {
    Poll();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(out->done) << "the deadline did not end the write";
  ASSERT_FALSE(out->got);
  EXPECT_TRUE(Is(out->got.error(), net::ErrDeadlineExceeded())) << out->got.error().Text();
  EXPECT_GE(clock::System()->Now() - t0, 40ms) << "ended before the deadline";
  asio::post(other_, [conn] { (void)conn->Close(); });
  Settle();
}

}  // namespace
}  // namespace orvane::component::ipstack
