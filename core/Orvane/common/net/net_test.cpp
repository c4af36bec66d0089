#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "common/async/async.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using namespace nettest;

const netip::AddrPort kLoopback4 = netip::MustParseAddrPort("127.0.0.1:0");

// The stream connections under test: real TCP over loopback and the in-memory pipe.
struct StreamKind {
  const char* name;
  std::function<Task<ConnPair>(clock::ClockPtr)> make;
};
std::vector<StreamKind> Streams() {
  return {
      {"tcp", LoopbackTcpPair},
      {"pipe",
       [](clock::ClockPtr clock) -> Task<ConnPair> {
         auto [a, b] = Pipe(co_await asio::this_coro::executor, clock, 64 * 1024);
         co_return ConnPair{a, b};
       }},
  };
}

TEST(Stream, EchoAddressesAndEOF) {
  for (auto& kind : Streams()) {
    SCOPED_TRACE(kind.name);
    RunCo([&]() -> Task<void> {
      auto [c, s] = co_await kind.make(clock::System());
      auto w = co_await c->Write(AsBytes("hello"));
      EXPECT_EQ(w.value_or(0), 5u);
      uint8_t buf[16];
      auto r = co_await s->Read(buf);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "hello");
      if (std::string(kind.name) == "tcp") {
        EXPECT_EQ(c->LocalAddr()->String(), s->RemoteAddr()->String());
        EXPECT_EQ(c->RemoteAddr()->Network(), "tcp");
      }
      EXPECT_TRUE(c->Close().has_value());
      auto eof = co_await s->Read(buf);
      CO_ASSERT(!(eof.has_value()));
      EXPECT_TRUE(Is(eof.error(), ErrEOF())) << eof.error().Text();
      // End of stream is final: a later read reports it again at once.
      auto eof2 = co_await s->Read(buf);
      EXPECT_TRUE(!eof2 && Is(eof2.error(), ErrEOF()));
      auto again = c->Close();
      CO_ASSERT(!(again.has_value()));
      EXPECT_TRUE(Is(again.error(), ErrClosed()));
      EXPECT_NE(again.error().Text().find("use of closed network connection"), std::string::npos);
    });
  }
}

TEST(Stream, ReadDeadlineFiresOnTimeAndFailsLaterReads) {
  for (auto& kind : Streams()) {
    SCOPED_TRACE(kind.name);
    RunCo([&]() -> Task<void> {
      auto [c, s] = co_await kind.make(clock::System());
      auto start = clock::System()->Now();
      CO_ASSERT(s->SetReadDeadline(start + 100ms).has_value());
      uint8_t buf[8];
      auto r = co_await s->Read(buf);
      auto took = clock::System()->Now() - start;
      CO_ASSERT(!(r.has_value()));
      EXPECT_TRUE(r.error().Timeout());
      EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
      EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
      EXPECT_GE(took, 100ms);
      EXPECT_LT(took, 150ms) << "the deadline fired late";
      // A passed deadline fails at once, without waiting; clearing it lets reads work again.
      auto quick = co_await s->Read(buf);
      EXPECT_TRUE(!quick && quick.error().Timeout());
      s->SetReadDeadline(TimePoint{});
      (void)co_await c->Write(AsBytes("x"));
      auto ok = co_await s->Read(buf);
      EXPECT_EQ(ok.value_or(0), 1u);
    });
  }
}

// On manual time: the read ends exactly when the moved deadline (or the data) says.
TEST(Stream, MovingTheDeadlineWhileAReadWaits) {
  struct Case {
    const char* name;
    Duration first, moved_at, second;
    Duration data_at;  // zero: no data is sent
    bool want_data;
    Duration want_at;
  };
  for (const Case& tc : {
           // Extended past the first deadline: the data at 100 ms is read.
           Case{"extend then data", 50ms, 20ms, 300ms, 100ms, true, 100ms},
           // Extended, no data: times out at the second deadline, not the first.
           Case{"extend then timeout", 50ms, 20ms, 150ms, 0ms, false, 150ms},
           // Pulled into the past: fails at once.
           Case{"pull into the past", 10s, 30ms, -1s, 0ms, false, 30ms},
       }) {
    for (auto& kind : Streams()) {
      SCOPED_TRACE(std::string(tc.name) + " " + kind.name);
      RunCo([&]() -> Task<void> {
        auto clk = std::make_shared<clock::ManualClock>();
        auto [c, s] = co_await kind.make(clk);
        auto ex = co_await asio::this_coro::executor;
        const auto start = clk->Now();
        s->SetReadDeadline(start + tc.first);
        auto done = std::make_shared<async::SharedResult<Result<size_t>>>();
        TimePoint done_at{};
        asio::co_spawn(
            ex,
            [&, s = s, done]() -> Task<void> {
              uint8_t buf[8];
              auto r = co_await s->Read(buf);
              done_at = clk->Now();
              done->Set(r);
            },
            asio::detached);
        co_await Settle();
        clk->Advance(tc.moved_at);
        co_await Settle();
        EXPECT_FALSE(done->IsSet());
        s->SetReadDeadline(start + tc.second);
        co_await Settle();
        if (tc.data_at > 0ms) {
          clk->Advance(tc.data_at - tc.moved_at);  // past the first deadline
          co_await Settle();
          EXPECT_FALSE(done->IsSet());
          (void)co_await c->Write(AsBytes("late"));
        } else if (tc.second > tc.moved_at) {
          clk->Advance(tc.second - tc.moved_at - 1ms);
          co_await Settle();
          EXPECT_FALSE(done->IsSet());
          clk->Advance(1ms);
        }
        auto r = co_await done->Wait();
        CO_ASSERT(r.has_value());
        EXPECT_EQ(r->has_value(), tc.want_data) << (*r ? "" : r->error().Text());
        if (!tc.want_data && !*r) {
          EXPECT_TRUE(r->error().Timeout());
        }
        EXPECT_EQ(done_at - start, tc.want_at);
      });
    }
  }
}

TEST(Stream, CloseWakesAPendingRead) {
  for (auto& kind : Streams()) {
    SCOPED_TRACE(kind.name);
    RunCo([&]() -> Task<void> {
      auto [c, s] = co_await kind.make(clock::System());
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [s = s]() -> Task<void> {
            co_await Settle();  // the read below is waiting
            EXPECT_TRUE(s->Close().has_value());
          },
          asio::detached);
      uint8_t buf[8];
      auto r = co_await s->Read(buf);
      CO_ASSERT(!(r.has_value()));
      EXPECT_TRUE(Is(r.error(), ErrClosed())) << r.error().Text();
    });
  }
}

TEST(Stream, CancellingTheContextAbortsAPendingRead) {
  for (auto& kind : Streams()) {
    SCOPED_TRACE(kind.name);
    RunCo([&]() -> Task<void> {
      auto [c, s] = co_await kind.make(clock::System());
      auto [ctx, cancel] = context::WithCancel(context::Background());
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [cancel = cancel]() -> Task<void> {
            co_await Settle();           // the read below is waiting
            std::thread(cancel).join();  // from another thread, as a context may be
          },
          asio::detached);
      uint8_t buf[8];
      auto r = co_await context::Run<size_t>(ctx, s->Read(buf));
      CO_ASSERT(!(r.has_value()));
      EXPECT_TRUE(Is(r.error(), context::Canceled()));
      // The connection itself is still usable.
      (void)co_await c->Write(AsBytes("ok"));
      auto after = co_await s->Read(buf);
      EXPECT_EQ(after.value_or(0), 2u);
    });
  }
}

TEST(Pipe, WriterWaitsWhileTheBufferIsFullAndFailsOnceTheReaderCloses) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = Pipe(co_await asio::this_coro::executor, orvane::clock::System(), 4);
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> log;
    asio::co_spawn(
        ex,
        [&, a = a]() -> Task<void> {
          auto w = co_await a->Write(AsBytes("abcdefgh"));
          log.push_back("wrote " + std::to_string(w.value_or(0)));
          auto closed = co_await a->Write(AsBytes("zz"));
          log.push_back(closed ? "no error" : closed.error().Text());
        },
        asio::detached);
    co_await Settle();  // the writer fills the buffer and waits
    log.push_back("reading");
    std::string got;
    uint8_t buf[3];
    while (got.size() < 8) {
      auto r = co_await b->Read(buf);
      if (!r) break;
      got.append(reinterpret_cast<char*>(buf), *r);
    }
    b->Close();
    co_await Settle();
    EXPECT_EQ(got, "abcdefgh");
    CO_ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "reading");
    EXPECT_EQ(log[1], "wrote 8");
    EXPECT_EQ(log[2], "write pipe pipe->pipe: io: read/write on closed pipe");
  });
}

TEST(TCP, WritesAfterAPeerResetKeepFailing) {
  RunCo([&]() -> Task<void> {
    auto [c, s] = co_await LoopbackTcpPair();
    dynamic_cast<TCPConn*>(s.get())->Socket().set_option(asio::socket_base::linger(true, 0));
    s->Close();
    co_await Sleep(30ms);
    auto w1 = co_await c->Write(AsBytes("a"));
    CO_ASSERT(!(w1.has_value()));
    EXPECT_EQ(w1.error().Code(), std::errc::connection_reset) << w1.error().Text();
    auto w2 = co_await c->Write(AsBytes("b"));
    EXPECT_FALSE(w2.has_value());
    uint8_t buf[4];
    auto r = co_await c->Read(buf);
    EXPECT_FALSE(r.has_value());
    auto r2 = co_await c->Read(buf);
    EXPECT_FALSE(r2.has_value());
  });
}

TEST(TCP, DialFailuresAndContextAbortsAPendingDial) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port with no listener: refused at once.
    tcp::acceptor probe(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = probe.local_endpoint().port();
    probe.close();
    auto refused = co_await DialTCP(context::Background(),
                                    netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), port));
    CO_ASSERT(!(refused.has_value()));
    EXPECT_EQ(refused.error().Text(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    EXPECT_EQ(refused.error().Code(), std::errc::connection_refused);

    // A listener whose accept queue is full drops further SYNs, so the next dial hangs.
    tcp::acceptor full(ex);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    auto target = netip::AddrPort::FromTcp(full.local_endpoint());
    std::vector<ConnPtr> fill;
    for (int i = 0; i < 3; i++) {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
      auto c = co_await DialTCP(ctx, target);
      if (!c) break;
      fill.push_back(*c);
    }
    struct Case {
      const char* name;
      bool deadline;
    };
    for (const Case& tc : {Case{"cancel", false}, Case{"deadline", true}}) {
      SCOPED_TRACE(tc.name);
      // On manual time: the dial ends exactly when the context does, and not before.
      auto clk = std::make_shared<clock::ManualClock>();
      auto root = context::WithClock(context::Background(), clk);
      auto [ctx, cancel] =
          tc.deadline ? context::WithTimeout(root, 60ms) : context::WithCancel(root);
      const auto start = clk->Now();
      bool ended_early = false;
      asio::co_spawn(
          ex,
          [&, &ctx = ctx, clk, cancel = cancel]() -> Task<void> {
            co_await Settle();
            clk->Advance(59ms);
            co_await Settle();
            ended_early = ctx.IsDone();
            clk->Advance(1ms);
            if (!tc.deadline) cancel();
          },
          asio::detached);
      auto r = co_await DialTCP(ctx, target);
      CO_ASSERT(!(r.has_value()));
      EXPECT_FALSE(ended_early);
      EXPECT_EQ(clk->Now() - start, 60ms);
      if (tc.deadline) {
        EXPECT_TRUE(r.error().Timeout());
        EXPECT_TRUE(Is(r.error(), context::DeadlineExceeded()));
        EXPECT_EQ(r.error().Text(), "dial tcp " + target.String() + ": i/o timeout");
      } else {
        EXPECT_TRUE(Is(r.error(), context::Canceled()));
        EXPECT_EQ(r.error().Text(), "dial tcp " + target.String() + ": operation was canceled");
      }
    }
  });
}

// Connections accepted on one thread land on the worker they are given and are served there.
TEST(TCP, AcceptPlacesTheConnectionOnTheTargetWorker) {
  runtime::WorkerPool workers(2);
  auto accept_ex = workers.At(0).GetExecutor();
  auto target = workers.At(1).GetExecutor();
  std::promise<bool> served_on_target;
  std::promise<netip::AddrPort> listening;
  runtime::Spawn(accept_ex, [&]() -> Task<void> {
    auto l = TCPListener::Listen(accept_ex, kLoopback4, orvane::clock::System());
    listening.set_value((*l)->AddrPort());
    auto c = co_await (*l)->Accept(target);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE((*c)->GetExecutor() == target);
    runtime::Spawn(target, [c = *c, &served_on_target, &workers]() -> Task<void> {
      uint8_t b[4];
      auto r = co_await c->Read(b);
      served_on_target.set_value(r.has_value() && workers.At(1).InLoop());
    });
  });
  auto addr = listening.get_future().get();
  runtime::Spawn(workers.At(0).GetExecutor(), [addr]() -> Task<void> {
    auto c = co_await DialTCP(context::Background(), addr);
    if (c) (void)co_await (*c)->Write(AsBytes("ping"));
    co_await Sleep(50ms);
  });
  auto f = served_on_target.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// A socket of another program on the same port, with port sharing on (as a second instance
// of a server that shares its port among its processes would open it): -1 when the kernel
// refuses it.
int Intruder(const netip::AddrPort& at) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto ep = at.ToTcp();
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener with sockets on other workers shares the incoming connections among them: every
// connection is accepted, each socket takes some, a socket that another program adds to the
// port later takes none, and a single listener cannot be joined at all. A second listener on a
// port in use is refused, and once all are closed the port can be listened on again. Accepted
// connections carry the addresses of both ends and TCP_NODELAY without asking the socket.
TEST(TCP, ListenerGroupServesEveryConnectionAndOnlyItself) {
  struct Case {
    std::string name;
    size_t workers;
  } cases[] = {{"one socket", 1}, {"a socket on each of four workers", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::WorkerPool workers(c.workers);
    ListenOptions opts;
    for (size_t i = 1; i < c.workers; ++i) opts.share_with.push_back(workers.At(i).GetExecutor());
    auto made = TCPListener::Listen(workers.At(0).GetExecutor(), kLoopback4,
                                    orvane::clock::System(), opts);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    std::vector<std::shared_ptr<TCPListener>> group{std::move(*made)};
    for (auto& g : group.front()->TakeGroup()) group.push_back(std::move(g));
    ASSERT_EQ(group.size(), c.workers);
    const auto at = group.front()->AddrPort();
    for (const auto& g : group) EXPECT_EQ(g->AddrPort(), at);
    auto second = TCPListener::Listen(workers.At(0).GetExecutor(), at, orvane::clock::System());
    ASSERT_FALSE(second.has_value()) << "a second listener on a port in use";
    EXPECT_NE(second.error().Text().find("bind"), std::string::npos) << second.error().Text();
    const int intruder = Intruder(at);
    if (c.workers == 1) {
      EXPECT_EQ(intruder, -1) << "a single listener's port is its own";
    }

    constexpr int kConns = 400;
    std::vector<std::atomic<int>> accepted(c.workers);
    std::atomic<int> good{0}, total{0};
    std::promise<void> all;
    auto serve = [&](std::shared_ptr<TCPListener> on, size_t index) -> Task<void> {
      for (;;) {
        auto conn = co_await on->Accept();
        if (!conn) co_return;
        int nd = 0;
        socklen_t len = sizeof nd;
        auto* t = dynamic_cast<TCPConn*>(conn->get());
        ::getsockopt(t->Socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &nd, &len);
        boost::system::error_code ec;
        auto peer = t->Socket().remote_endpoint(ec);
        if (nd != 0 && (*conn)->LocalAddr()->String() == group.front()->Addr()->String() &&
            (*conn)->RemoteAddr()->String() ==
                netip::TCPAddrFrom(netip::AddrPort::FromTcp(peer))->String()) {
          good++;
        }
        accepted[index]++;
        // An answer: the dial below counts only connections that were served.
        (void)co_await (*conn)->Write(AsBytes("k"));
        if (total.fetch_add(1) + 1 == kConns) all.set_value();
      }
    };
    for (size_t i = 0; i < group.size(); ++i) {
      runtime::Spawn(workers.At(i).GetExecutor(), serve(group[i], i));
    }
    // Many dials at once from several threads; each waits for its answer.
    std::atomic<int> answered{0};
    std::vector<int> fds(kConns, -1);
    std::vector<std::thread> dialers;
    for (int d = 0; d < 8; ++d) {
      dialers.emplace_back([&, d] {
        for (int i = d; i < kConns; i += 8) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          // A connection that lands in a socket nobody serves is never answered.
          timeval limit{2, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          auto ep = at.ToTcp();
          char k = 0;
          if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0 &&
              ::recv(fd, &k, 1, 0) == 1 && k == 'k') {
            answered++;
          }
          fds[static_cast<size_t>(i)] = fd;
        }
      });
    }
    for (auto& t : dialers) t.join();
    EXPECT_EQ(answered.load(), kConns);
    ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(good.load(), kConns);
    for (size_t i = 0; i < c.workers; ++i) {
      EXPECT_GT(accepted[i].load(), 0) << "socket " << i << " takes a share";
    }
    if (intruder >= 0) {
      EXPECT_LT(::accept(intruder, nullptr, nullptr), 0) << "the intruder took a connection";
      ::close(intruder);
    }
    for (int fd : fds) ::close(fd);
    for (size_t i = 0; i < group.size(); ++i) {
      std::promise<bool> closed;
      asio::post(workers.At(i).GetExecutor(),
                 [&, on = group[i]] { closed.set_value(on->Close().has_value()); });
      EXPECT_TRUE(closed.get_future().get());
    }
    auto again = TCPListener::Listen(workers.At(0).GetExecutor(), at, orvane::clock::System(), opts);
    ASSERT_TRUE(again.has_value()) << "the port is free once the group is closed";
    EXPECT_EQ((*again)->TakeGroup().size(), c.workers - 1);
  }
}

// Listeners are closed from another thread (the control thread, on reload) while an Accept waits
// on the listener's worker: the waiting Accept ends with "use of closed network connection".
TEST(TCP, ListenerClosedFromAnotherThreadEndsThePendingAccept) {
  runtime::WorkerPool workers(1);
  auto ex = workers.At(0).GetExecutor();
  for (int round = 0; round < 20; ++round) {
    auto made = TCPListener::Listen(ex, kLoopback4, orvane::clock::System());
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<TCPListener> l = std::move(*made);
    std::promise<void> accepting;
    std::promise<Result<ConnPtr>> accepted;
    runtime::Spawn(ex, [l, &accepting, &accepted]() -> Task<void> {
      accepting.set_value();
      accepted.set_value(co_await l->Accept());
    });
    accepting.get_future().wait();
    EXPECT_TRUE(l->Close().has_value());
    auto r = accepted.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrClosed())) << r.error().Text();
    EXPECT_FALSE(l->Close().has_value()) << "a second Close reports the closed listener";
  }
}

TEST(UDP, DatagramsDeadlinesAndCancellation) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = UDPConn::Listen(ex, kLoopback4, orvane::clock::System());
    auto b = UDPConn::Listen(ex, kLoopback4, orvane::clock::System());
    CO_ASSERT(a && b);
    auto to_b = (*b)->LocalAddr();
    EXPECT_EQ((*a)->LocalAddr()->Network(), "udp");
    auto w = co_await (*a)->WriteTo(AsBytes("one"), *to_b);
    EXPECT_EQ(w.value_or(0), 3u);
    (void)co_await (*a)->WriteTo(AsBytes("two!"), *to_b);
    uint8_t buf[64];
    auto r = co_await (*b)->ReadFrom(buf);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->n), "one");
    EXPECT_EQ(r->addr->String(), (*a)->LocalAddr()->String());
    auto d = co_await (*b)->WaitReadFrom();
    CO_ASSERT(d.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d->data.data()), d->data.Len()), "two!");
    EXPECT_EQ(d->addr->String(), (*a)->LocalAddr()->String());

    // Read deadline.
    auto start = clock::System()->Now();
    (*b)->SetReadDeadline(start + 60ms);
    auto t = co_await (*b)->ReadFrom(buf);
    auto took = clock::System()->Now() - start;
    CO_ASSERT(!(t.has_value()));
    EXPECT_TRUE(t.error().Timeout());
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 110ms);
    (*b)->SetReadDeadline(TimePoint{});

    // Context cancellation of a pending read.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 40ms);
    auto c = co_await context::Run<ReadFromResult>(ctx, (*b)->ReadFrom(buf));
    CO_ASSERT(!(c.has_value()));
    EXPECT_TRUE(Is(c.error(), context::DeadlineExceeded()));

    // An address without IP and port is refused.
    class NameAddr final : public NetAddr {
     public:
      std::string Network() const override { return "udp"; }
      std::string String() const override { return "example.test:53"; }
    };
    auto bad = co_await (*a)->WriteTo(AsBytes("x"), NameAddr());
    EXPECT_FALSE(bad.has_value());

    // Close wakes a pending read.
    asio::co_spawn(
        ex,
        [b = *b]() -> Task<void> {
          co_await Settle();  // the read below is waiting
          b->Close();
        },
        asio::detached);
    auto closed = co_await (*b)->ReadFrom(buf);
    CO_ASSERT(!(closed.has_value()));
    EXPECT_TRUE(Is(closed.error(), ErrClosed()));
  });
}

// A wrapper that counts the bytes it forwards.
class Counting final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written += b.size();
    return next_->Write(b);
  }
  size_t written = 0;
};

TEST(ForwardingConn, LayersForwardEverythingAndExposeTheirUpstream) {
  RunCo([&]() -> Task<void> {
    auto [c, s] = co_await LoopbackTcpPair();
    auto l1 = std::make_shared<Counting>(c);
    auto l2 = std::make_shared<ForwardingConn>(l1);
    auto l3 = std::make_shared<Counting>(l2);
    ConnPtr top = l3;
    EXPECT_EQ(top->Upstream(), l2);
    EXPECT_EQ(top->Upstream()->Upstream(), l1);
    EXPECT_EQ(top->Upstream()->Upstream()->Upstream(), c);
    EXPECT_EQ(c->Upstream(), nullptr);
    EXPECT_EQ(top->RemoteAddr()->String(), c->RemoteAddr()->String());
    auto w = co_await top->Write(AsBytes("abc"));
    EXPECT_EQ(w.value_or(0), 3u);
    EXPECT_EQ(l1->written, 3u);
    EXPECT_EQ(l3->written, 3u);
    buf::Buffer b = buf::NewPacket();
    CO_ASSERT((co_await s->ReadBuffer(b)).has_value());
    EXPECT_EQ(b.Len(), 3u);
    CO_ASSERT((co_await s->WriteBuffer(std::move(b))).has_value());
    uint8_t back[3];
    auto r = co_await top->Read(back);
    EXPECT_EQ(r.value_or(0), 3u);
    // A deadline set on the top reaches the socket.
    top->SetReadDeadline(clock::System()->Now() - 1s);
    auto t = co_await c->Read(back);
    EXPECT_TRUE(!t && t.error().Timeout());
    EXPECT_TRUE(top->Close().has_value());
    EXPECT_FALSE(c->Close().has_value()) << "the socket below is already closed";
  });
}

// A wrapper that changes the bytes (XOR with a key) and overrides only Read and Write.
class Xor final : public ForwardingConn {
 public:
  Xor(ConnPtr c, BufferPath path) : ForwardingConn(std::move(c), path) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto r = co_await next_->Read(b);
    if (r) {
      for (size_t i = 0; i < *r; ++i) b[i] ^= 0x5a;
    }
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    std::vector<uint8_t> x(b.begin(), b.end());
    for (auto& c : x) c ^= 0x5a;
    co_return co_await next_->Write(x);
  }
};

// ReadBuffer and WriteBuffer take the wrapper's own Read and Write unless it opts in to
// forwarding them, which then skips what the wrapper does to the bytes.
TEST(ForwardingConn, BufferCallsTakeTheWrappersOwnPathUnlessItOptsIn) {
  const struct {
    BufferPath path;
    uint8_t want_on_wire;  // what the peer receives for 'a'
  } cases[] = {{BufferPath::kOwnReadWrite, 'a' ^ 0x5a}, {BufferPath::kForward, 'a'}};
  for (const auto& c : cases) {
    RunCo([&]() -> Task<void> {
      auto [raw, peer] = co_await LoopbackTcpPair();
      auto x = std::make_shared<Xor>(raw, c.path);
      buf::Buffer out = buf::NewPacket();
      CO_ASSERT(out.Write(AsBytes("a")).has_value());
      CO_ASSERT((co_await x->WriteBuffer(std::move(out))).has_value());
      auto wire = co_await ReadFull(*peer, 1);
      CO_ASSERT(wire.has_value());
      EXPECT_EQ((*wire)[0], c.want_on_wire);
      // The same byte back: read through the wrapper's buffer path it comes out as it went in.
      CO_ASSERT((co_await peer->Write(*wire)).has_value());
      buf::Buffer in = buf::NewPacket();
      CO_ASSERT((co_await x->ReadBuffer(in)).has_value());
      CO_ASSERT(in.Len() == 1u);
      EXPECT_EQ(in.Bytes()[0], 'a');
      (void)raw->Close();
      (void)peer->Close();
    });
  }
}

// A packet wrapper that changes what it reads (XOR with a key) and overrides only ReadFrom.
class XorPacket final : public ForwardingPacketConn {
 public:
  XorPacket(PacketConnPtr c, BufferPath path) : ForwardingPacketConn(std::move(c), path) {}
  Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await next_->ReadFrom(b);
    if (r) {
      for (size_t i = 0; i < r->n; ++i) b[i] ^= 0x5a;
    }
    co_return r;
  }
};

// WaitReadFrom takes the wrapper's own ReadFrom unless the wrapper opts in to forwarding it, which
// then hands out the next layer's datagram as it is.
TEST(ForwardingPacketConn, WaitReadFromTakesTheWrappersOwnReadFromUnlessItOptsIn) {
  const struct {
    BufferPath path;
    char want;  // what WaitReadFrom gives for an 'a' on the wire
  } cases[] = {{BufferPath::kOwnReadWrite, 'a' ^ 0x5a}, {BufferPath::kForward, 'a'}};
  for (const auto& c : cases) {
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto a = UDPConn::Listen(ex, kLoopback4, orvane::clock::System());
      auto b = UDPConn::Listen(ex, kLoopback4, orvane::clock::System());
      CO_ASSERT(a && b);
      auto x = std::make_shared<XorPacket>(*b, c.path);
      CO_ASSERT((co_await (*a)->WriteTo(AsBytes("a"), *(*b)->LocalAddr())).has_value());
      auto d = co_await x->WaitReadFrom();
      CO_ASSERT(d.has_value());
      CO_ASSERT(d->data.Len() == 1u);
      EXPECT_EQ(static_cast<char>(d->data.Bytes()[0]), c.want);
      EXPECT_EQ(d->addr->String(), (*a)->LocalAddr()->String());
      (void)(*a)->Close();
      (void)x->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::net

