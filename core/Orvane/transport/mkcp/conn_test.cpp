#include "transport/mkcp/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <thread>

#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::mkcp {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// A connection whose datagrams land in a list, on a manual clock.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::vector<Bytes> sent;
  ConnPtr c;
  explicit Fixture(Config cfg = {}) {
    auto w = std::make_unique<PacketWriter>(NewSimpleAuthenticator(), PacketHeaderOf(cfg),
                                            [this](std::span<const uint8_t> d) {
                                              sent.emplace_back(d.begin(), d.end());
                                              return Ok();
                                            });
    c = Conn::New(io.get_executor(), clk, nullptr, nullptr, 9, nullptr, cfg, std::move(w));
  }
  void Run() { io.run_for(std::chrono::milliseconds(50)); }
  std::vector<Segment> Sent() {
    std::vector<Segment> out;
    PacketReader r(NewSimpleAuthenticator(), 0);
    for (auto& d : sent) {
      auto copy = d;
      for (auto& s : r.Read(copy)) out.push_back(std::move(s));
    }
    sent.clear();
    return out;
  }
};

DataSegment Data(uint32_t number, Bytes payload = {1}) {
  DataSegment d;
  d.conv = 9;
  d.number = number;
  d.payload = std::move(payload);
  return d;
}

TEST(MkcpConn, WriteCutsIntoSegments) {
  Fixture f;
  EXPECT_EQ(f.c->Mss(), 1326u);
  bool done = false;
  asio::co_spawn(f.io, [&]() -> Task<void> {
    auto w = co_await f.c->Write(Bytes(3000, 7));
    EXPECT_TRUE(w && *w == 3000);
    done = true;
  }, asio::detached);
  f.Run();
  ASSERT_TRUE(done);
  std::vector<size_t> sizes;
  std::vector<uint32_t> numbers;
  for (auto& s : f.Sent()) {
    if (auto* d = std::get_if<DataSegment>(&s)) {
      sizes.push_back(d->payload.size());
      numbers.push_back(d->number);
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1326, 1326, 348}));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2}));
  Config seeded;
  seeded.Seed = "s";
  auto w = std::make_unique<PacketWriter>(*NewSeedCipher("s"), PacketHeaderOf(seeded),
                                          [](std::span<const uint8_t>) { return Ok(); });
  asio::io_context io;
  auto c2 = Conn::New(io.get_executor(), clock::System(), nullptr, nullptr, 1, nullptr, seeded,
                      std::move(w));
  EXPECT_EQ(c2->Mss(), 1316u);
  c2->Terminate();
}

TEST(MkcpConn, RoundTripEstimate) {
  Fixture f;
  f.c->UpdateRtt(200, 0);
  EXPECT_EQ(std::tuple(f.c->Srtt(), f.c->RttVariation(), f.c->Rto()), std::tuple(200u, 100u, 750u));
  f.c->UpdateRtt(100, 0);
  EXPECT_EQ(std::tuple(f.c->Srtt(), f.c->RttVariation(), f.c->Rto()), std::tuple(187u, 100u, 733u));
  f.c->Terminate();
}

// The receive window, duplicates, and in-order delivery of held segments.
TEST(MkcpConn, ReceiveWindowAndReordering) {
  Fixture f;
  f.c->Input({Data(776)});  // recvNext + receivingInFlightSize: outside
  EXPECT_TRUE(f.c->FlushAcks(0).empty());
  f.c->Input({Data(775)});
  auto acks = f.c->FlushAcks(0);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(std::get<AckSegment>(acks[0]).numberList, (std::vector<uint32_t>{775}));
  f.c->Input({Data(2, {'c'})});
  f.c->Input({Data(1, {'b'})});
  f.c->Input({Data(1, {'b'})});  // twice: one delivery, two acknowledgement items
  f.c->Input({Data(0, {'a'})});
  acks = f.c->FlushAcks(1000);
  ASSERT_EQ(acks.size(), 1u);
  auto n = std::get<AckSegment>(acks[0]).numberList;
  EXPECT_EQ(std::count(n.begin(), n.end(), 1u), 2);
  EXPECT_EQ(std::get<AckSegment>(acks[0]).receivingNext, 3u);
  std::string got;
  asio::co_spawn(f.io, [&]() -> Task<void> {
    Bytes b(16);
    auto r = co_await f.c->Read(b);
    if (r) got.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(*r));
  }, asio::detached);
  f.Run();
  EXPECT_EQ(got, "abc");
  // A segment of another conversation stops the datagram there.
  DataSegment other = Data(3, {'x'});
  other.conv = 10;
  f.c->Input({other, Data(3, {'d'})});
  EXPECT_TRUE(f.c->FlushAcks(5000).size() == 1);  // only the old items, re-sent
  f.c->Terminate();
}

TEST(MkcpConn, AcknowledgementBatches) {
  Fixture f;
  std::vector<Segment> many;
  for (uint32_t i = 0; i < 300; ++i) many.emplace_back(Data(i + 1));  // held: 0 missing
  f.c->Input(std::move(many));
  auto acks = f.c->FlushAcks(0);
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(std::get<AckSegment>(acks[0]).numberList.size(), 128u);
  EXPECT_EQ(std::get<AckSegment>(acks[1]).numberList.size(), 128u);
  EXPECT_EQ(std::get<AckSegment>(acks[2]).numberList.size(), 44u);
  f.c->Terminate();
}

AckSegment Ack(std::vector<uint32_t> numbers, uint32_t window, uint32_t timestamp = 0) {
  AckSegment a;
  a.conv = 9;
  a.receivingWindow = window;
  a.numberList = std::move(numbers);
  a.timestamp = timestamp;
  return a;
}

std::vector<uint32_t> DataNumbers(std::vector<Segment> segs) {
  std::vector<uint32_t> out;
  for (auto& s : segs) {
    if (auto* d = std::get_if<DataSegment>(&s)) out.push_back(d->number);
  }
  return out;
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// A segment goes out the first time only below the highest window the peer has announced (32
// before it has said anything); each acknowledgement that opens the window releases the rest, and
// a smaller announcement later does not close it again.
TEST(MkcpConn, FirstTransmissionsStayInsideThePeersWindow) {
  Fixture f;
  asio::co_spawn(f.io, [&]() -> Task<void> {
    (void)co_await f.c->Write(Bytes(50 * f.c->Mss(), 1));
  }, asio::detached);
  f.Run();
  EXPECT_EQ(DataNumbers(f.Sent()), Range(0, 32));
  struct Step {
    uint32_t acked, window;
    std::vector<uint32_t> released;
  };
  for (const Step& step : std::vector<Step>{
           {0, 40, Range(32, 40)},
           {1, 20, {}},
           {2, 40, {}},
           {3, 60, Range(40, 50)},
       }) {
    SCOPED_TRACE("window " + std::to_string(step.window));
    f.c->Input({Ack({step.acked}, step.window)});
    f.Run();
    EXPECT_EQ(DataNumbers(f.Sent()), step.released);
  }
  f.c->Terminate();
}

// The fast-acknowledgement rule hurries a segment only when the acknowledged copy left no earlier
// than the segment's latest copy: a segment resent after it is still on its way. The
// acknowledgements carry a timestamp from the future, so they give no round-trip sample and the
// timeout stays at 100 ms (a hurry of 33 ms per acknowledgement).
TEST(MkcpConn, FastAcknowledgementSparesNewerCopies) {
  Fixture f;
  auto write = [&](size_t segments) {
    asio::co_spawn(f.io, [&f, segments]() -> Task<void> {
      (void)co_await f.c->Write(Bytes(segments * f.c->Mss(), 1));
    }, asio::detached);
    f.Run();
  };
  auto at = [&](int ms) {
    f.clk->Advance(std::chrono::milliseconds(ms));
    f.Run();
  };
  auto ack_each = [&](uint32_t from, uint32_t to, uint32_t now) {
    for (uint32_t n = from; n < to; ++n) f.c->Input({Ack({n}, 776, now + 1)});
    f.Run();
  };
  write(1);  // 0 leaves at 0 ms
  EXPECT_EQ(DataNumbers(f.Sent()), std::vector<uint32_t>{0});
  at(10);
  write(3);  // 1, 2, 3 leave at 10 ms
  EXPECT_EQ(DataNumbers(f.Sent()), Range(1, 4));
  at(90);  // 100 ms: 0 times out and is resent, due again at 200 ms
  EXPECT_EQ(DataNumbers(f.Sent()), std::vector<uint32_t>{0});
  at(5);
  // 105 ms: three acknowledgements of copies from 10 ms would bring 0 to 101 ms, due now; its
  // latest copy left after them and stays due at 200 ms.
  ack_each(1, 4, 105);
  EXPECT_TRUE(DataNumbers(f.Sent()).empty());
  EXPECT_EQ(f.c->Rto(), 100u);
  at(45);
  write(3);  // 4, 5, 6 leave at 150 ms, after 0's latest copy
  EXPECT_EQ(DataNumbers(f.Sent()), Range(4, 7));
  at(10);
  // 160 ms: these overtook 0, which moves up to 101 ms and goes out at once.
  ack_each(4, 7, 160);
  EXPECT_EQ(DataNumbers(f.Sent()), std::vector<uint32_t>{0});
  f.c->Terminate();
}

TEST(MkcpConn, CloseStates) {
  Fixture f;
  EXPECT_TRUE(f.c->Close());
  f.Run();
  EXPECT_EQ(f.c->State(), stateTerminating) << "nothing queued: terminating on the next tick";
  EXPECT_FALSE(f.c->Close());
  bool eof = false, pipe = false;
  asio::co_spawn(f.io, [&]() -> Task<void> {
    Bytes b(4);
    auto r = co_await f.c->Read(b);
    eof = !r && r.error() == net::ErrEOF();
    auto w = co_await f.c->Write(b);
    pipe = !w && w.error() == net::ErrClosedPipe();
  }, asio::detached);
  f.Run();
  EXPECT_TRUE(eof);
  EXPECT_TRUE(pipe);
  // Terminate commands every tick for 8 s, then terminated.
  for (int i = 0; i < 170; ++i) {
    f.clk->Advance(std::chrono::milliseconds(50));
    f.io.run_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(f.c->State(), stateTerminated);
  size_t terminates = 0;
  for (auto& s : f.Sent()) terminates += CommandOf(s) == commandTerminate;
  EXPECT_GT(terminates, 100u);
}

// Close and the deadline setters from threads other than the connection's: of two quick Close
// calls only one succeeds, and once a Close was taken the setters refuse.
TEST(MkcpConn, CloseAndDeadlinesFromOtherThreads) {
  for (int round = 0; round < 50; ++round) {
    Fixture f;
    auto guard = asio::make_work_guard(f.io);
    std::thread loop([&] { f.io.run(); });
    EXPECT_TRUE(f.c->SetReadDeadline(net::TimePoint{}));
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    auto close = [&] {
      while (!go.load()) {
      }
      if (f.c->Close()) ++ok;
    };
    std::thread a(close), b(close);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_FALSE(f.c->Close());
    EXPECT_EQ(f.c->SetReadDeadline(net::TimePoint{}).error(), net::ErrClosed());
    EXPECT_EQ(f.c->SetWriteDeadline(net::TimePoint{}).error(), net::ErrClosed());
    guard.reset();
    asio::post(f.io, [&] { f.c->Terminate(); });
    f.io.stop();
    loop.join();
  }
}

// Ours to ours over loopback UDP: each header with and without a seed.
TEST(MkcpConn, DialListenEcho) {
  for (std::string header : {"", "srtp", "dtls", "wechat-video"}) {
    for (std::string seed : {"", "x"}) {
      SCOPED_TRACE(header + "/" + seed);
      net::nettest::RunCo([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Config cfg;
        cfg.Header = header;
        cfg.Seed = seed;
        auto ls = *net::UDPConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"), orvane::clock::System());
        auto l = *Listener::Listen(ls, cfg, clock::System());
        auto cs = *net::UDPConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"), orvane::clock::System());
        auto c = *Dial(cs, netip::UDPAddrFrom(ls->LocalAddrPort()), cfg, clock::System());
        auto data = net::nettest::Pattern(200000, 3);
        auto w = co_await c->Write(data);
        EXPECT_TRUE(w);
        auto peer = co_await l->Accept();
        EXPECT_TRUE(peer);
        if (!peer) co_return;
        auto got = co_await net::nettest::ReadFull(**peer, data.size());
        EXPECT_TRUE(got && *got == data);
        c->Terminate();
        (*peer)->Terminate();
        (void)l->Close();
      });
    }
  }
}

// Anyone can open conversations (from spoofed sources too, without a seed): the listener keeps at
// most kMaxUnanswered that nothing has answered, pushing out the oldest, so a flood never locks
// out a new client; a conversation the server has answered stays whatever comes after it. A
// terminate command never opens one.
TEST(MkcpListener, UnansweredConversationsAreBoundedOldestFirst) {
  net::nettest::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Config cfg;
    // The sessions' own timers stand still: however slowly the flood goes, the answered one is not
    // dropped for its unacknowledged data.
    auto still = std::make_shared<orvane::clock::ManualClock>();
    auto ls = *net::UDPConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    auto l = *Listener::Listen(ls, cfg, still);
    auto cs = *net::UDPConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    PacketWriter w(*SecurityOf(cfg), PacketHeaderOf(cfg), [](std::span<const uint8_t>) {
      return Ok();
    });
    auto to = netip::UDPAddrFrom(ls->LocalAddrPort());
    CmdOnlySegment term{.conv = 999, .cmd = commandTerminate};
    (void)co_await cs->WriteTo(w.Build(term), *to);
    // The first conversation is answered by the server, the second never.
    for (uint16_t conv : {uint16_t{1}, uint16_t{2}}) {
      CmdOnlySegment ping{.conv = conv, .cmd = commandPing};
      (void)co_await cs->WriteTo(w.Build(ping), *to);
    }
    auto answered = co_await l->Accept();
    auto silent = co_await l->Accept();
    EXPECT_TRUE(answered && silent);
    if (!answered || !silent) co_return;
    const uint8_t hello[] = {'h', 'i'};
    EXPECT_TRUE(co_await (*answered)->Write(hello));
    EXPECT_EQ(l->NumSessions(), 2u);
    // The server takes every conversation as it comes, as a server inbound does.
    auto taken = std::make_shared<std::vector<ConnPtr>>();
    asio::co_spawn(ex, [l, taken]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        taken->push_back(*c);
      }
    }, asio::detached);
    // In batches, each sent again until the listener has opened all of it (every conversation it
    // opens is taken above): loopback drops datagrams when the reader falls behind (a sanitizer, a
    // loaded machine), and a ping on a conversation already open opens nothing.
    const size_t flood = Listener::kMaxUnanswered + 100;
    for (size_t start = 0; start < flood; start += 64) {
      const size_t end = std::min(flood, start + 64);
      for (int round = 0; round < 50 && taken->size() < end; ++round) {
        for (size_t i = start; i < end; ++i) {
          CmdOnlySegment ping{.conv = static_cast<uint16_t>(1000 + i), .cmd = commandPing};
          (void)co_await cs->WriteTo(w.Build(ping), *to);
        }
        for (int i = 0; i < 100 && taken->size() < end; ++i) {
          co_await net::nettest::Sleep(std::chrono::milliseconds(2));
        }
      }
    }
    EXPECT_EQ(taken->size(), flood) << "conversations opened by the flood";
    // The answered one and the newest unanswered ones.
    EXPECT_EQ(l->NumSessions(), Listener::kMaxUnanswered + 1);
    EXPECT_EQ((*answered)->State(), stateOpen);
    EXPECT_EQ((*silent)->State(), stateTerminated);
    (void)l->Close();
    (void)cs->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::mkcp
