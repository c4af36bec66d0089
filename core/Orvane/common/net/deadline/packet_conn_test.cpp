/*
 * Checks the packet wrapper over real loopback UDP sockets, with deadlines on a manual clock.
 * Fixture stacks the wrapper on a forwarding layer on the receiving socket, and a second socket
 * sends to it. Tests spawn the clock's movement before they start a read, since the reading
 * coroutine is suspended by the time the deadline should pass. The source of an error tells which
 * layer timed out: the socket's text contains "read udp", the wrapper's own path returns the plain
 * deadline error.
 */
#include "common/net/deadline/packet_conn.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/udp.h"

namespace orvane::net::deadline {
namespace {

using namespace std::chrono_literals;
using nettest::AsBytes;
using nettest::RunCo;
using nettest::Settle;

// A wrapped UDP socket (behind a plain forwarding layer, as a user-space association would be)
// and a sender.
// Deadlines, the socket's and the wrapper's, are on a manual clock.
struct Fixture {
  // Shared by both sockets and the wrapper, so one Advance moves deadlines at whichever layer
  // holds them.
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<UDPConn> rx, tx;
  std::shared_ptr<ForwardingPacketConn> inner;
  PacketConnPtr pc;
  static Task<Fixture> Make() {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    // Port zero lets the system pick a free port; Send asks the socket for the address it got.
    f.rx = *UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), f.clk);
    f.tx = *UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), f.clk);
    f.inner = std::make_shared<ForwardingPacketConn>(f.rx);
    f.pc = std::make_shared<NetPacketConn>(f.inner, f.clk);
    co_return f;
  }
  // Moves the clock by d once the caller has suspended in its read.
  void AdvanceSoon(const Executor& ex, Duration d) {
    // The task copies the clock pointer and d, so it does not depend on the fixture staying in
    // place.
    asio::co_spawn(
        ex,
        [clk = clk, d]() -> Task<void> {
          co_await Settle();
          clk->Advance(d);
        },
        asio::detached);
  }
  // s is only viewed, so it must live until the task finishes. Awaiting Send in the expression
  // that creates the string ensures that.
  Task<void> Send(std::string_view s) { co_await tx->WriteTo(AsBytes(s), *rx->LocalAddr()); }
  void Close() {
    rx->Close();
    tx->Close();
  }
};

TEST(NetPacketConn, OneLayerAndDirectReadsWithoutDeadline) {
  RunCo([]() -> Task<void> {
    auto f = co_await Fixture::Make();
    // Pointer equality shows that no second layer was added.
    EXPECT_EQ(NewNetPacketConn(f.pc, orvane::clock::System()), f.pc);
    EXPECT_EQ(packet::NewEnhancePacketConn(f.pc), f.pc) << "already enhanced";
    EXPECT_TRUE(f.pc->ReaderReplaceable());
    EXPECT_TRUE(f.pc->WriterReplaceable());
    co_await f.Send("direct");
    std::array<uint8_t, 16> b;
    auto r = co_await f.pc->ReadFrom(b);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->n, 6u);
    EXPECT_EQ(r->addr->String(), f.tx->LocalAddr()->String());
    f.Close();
  });
}

TEST(NetPacketConn, LateDatagramIsKeptForTheNextRead) {
  RunCo([]() -> Task<void> {
    auto f = co_await Fixture::Make();
    auto ex = co_await asio::this_coro::executor;
    const auto start = f.clk->Now();
    f.pc->SetReadDeadline(start + 50ms);
    // Nothing is being read yet; a deadline in force is enough to keep the reader from being
    // replaced.
    EXPECT_FALSE(f.pc->ReaderReplaceable());
    // The background read allocates a buffer as large as this one, which is why the 1200-byte
    // datagram below is stored whole although the read that later takes it offers 1000 bytes.
    std::array<uint8_t, 2000> b;
    // 49 ms and then 1 ms add up to the deadline at 50 ms.
    f.AdvanceSoon(ex, 49ms);
    f.AdvanceSoon(ex, 1ms);
    auto r = co_await f.pc->ReadFrom(b);
    EXPECT_EQ(f.clk->Now() - start, 50ms);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
    EXPECT_FALSE(f.pc->ReaderReplaceable()) << "a background read is in flight";

    // A 1200-byte datagram arrives late; the deadline is cleared meanwhile.
    co_await f.Send(std::string(1200, 'x'));
    f.pc->SetReadDeadline(TimePoint{});
    std::array<uint8_t, 1000> small;
    // Copies min(1000, 1200) = 1000 bytes and empties the slot; the other 200 are not kept for a
    // further read.
    r = co_await f.pc->ReadFrom(small);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->n, 1000u) << "the rest of the stored datagram is dropped";
    EXPECT_TRUE(f.pc->ReaderReplaceable());
    co_await f.Send("next");
    r = co_await f.pc->ReadFrom(b);
    CO_ASSERT(r.has_value());
    // Four bytes, the whole of "next": nothing left over from the earlier datagram comes first.
    EXPECT_EQ(r->n, 4u);
    f.Close();
  });
}

TEST(NetPacketConn, ClearedDeadlineWaitsForTheReadInFlight) {
  RunCo([]() -> Task<void> {
    auto f = co_await Fixture::Make();
    auto ex = co_await asio::this_coro::executor;
    f.pc->SetReadDeadline(f.clk->Now() + 20ms);
    std::array<uint8_t, 64> b;
    f.AdvanceSoon(ex, 20ms);
    auto r = co_await f.pc->ReadFrom(b);
    CO_ASSERT(!r);
    // Clearing also replaces the fired signal. With the old one the next read would time out at
    // once instead of waiting for the read in flight.
    f.pc->SetReadDeadline(TimePoint{});
    asio::co_spawn(
        ex,
        [&f]() -> Task<void> {
          // Lets the second read start waiting before the datagram is sent.
          co_await Settle();
          co_await f.Send("late");
        },
        asio::detached);
    r = co_await f.pc->ReadFrom(b);  // not a second direct read: the one in flight answers
    CO_ASSERT(r.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), r->n), "late");
    f.Close();
  });
}

// The slot remembers which kind of read filled it. The other kind can neither take the result nor
// start its own read until the slot is emptied.
TEST(NetPacketConn, StoredWaitReadFromGoesOnlyToWaitReadFrom) {
  RunCo([]() -> Task<void> {
    auto f = co_await Fixture::Make();
    auto ex = co_await asio::this_coro::executor;
    f.pc->SetReadDeadline(f.clk->Now() + 30ms);
    f.AdvanceSoon(ex, 30ms);
    auto d = co_await f.pc->WaitReadFrom();
    CO_ASSERT(!d);
    co_await f.Send("kept");
    co_await Settle();  // the background WaitReadFrom has stored it
    // A ReadFrom meets the stored result of the other kind: it waits until its own deadline.
    f.pc->SetReadDeadline(f.clk->Now() + 30ms);
    std::array<uint8_t, 64> b;
    f.AdvanceSoon(ex, 30ms);
    // The timeout leaves the slot as it was, so the stored datagram survives this failed read.
    auto r = co_await f.pc->ReadFrom(b);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
    // The deadline has passed by now, but a stored result of the right kind is looked for before
    // the signal, so the read succeeds.
    d = co_await f.pc->WaitReadFrom();
    CO_ASSERT(d.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d->data.data()), d->data.Len()), "kept");
    f.Close();
  });
}

// Times from start: the direct read blocks at 0, the deadline is set at 20 ms for 40 ms, the clock
// stops at 39 ms and the last step reaches 40 ms.
TEST(NetPacketConn, DeadlineDuringADirectReadDisablesThePipeForGood) {
  RunCo([]() -> Task<void> {
    auto f = co_await Fixture::Make();
    auto ex = co_await asio::this_coro::executor;
    // The spawned task gets its own copies of both pointers and so does not refer to f.
    auto pc = f.pc;
    auto clk = f.clk;
    const auto start = clk->Now();
    asio::co_spawn(
        ex,
        [pc, clk]() -> Task<void> {
          co_await Settle();
          clk->Advance(20ms);
          pc->SetReadDeadline(clk->Now() + 20ms);  // reaches the socket under the direct read
          co_await Settle();
          clk->Advance(19ms);
          co_await Settle();
          clk->Advance(1ms);
        },
        asio::detached);
    std::array<uint8_t, 64> b;
    auto r = co_await f.pc->ReadFrom(b);
    EXPECT_EQ(clk->Now() - start, 40ms);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
    EXPECT_NE(r.error().Text().find("read udp"), std::string::npos) << "the socket's own error";
    // From now on deadlines go to the socket: clearing it lets the socket read again.
    f.pc->SetReadDeadline(TimePoint{});
    // True even though a deadline was set earlier: after the wrapper steps aside, only a pending
    // background read or stored result would make this false.
    EXPECT_TRUE(f.pc->ReaderReplaceable());
    co_await f.Send("ok");
    r = co_await f.pc->ReadFrom(b);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->n, 2u);
    f.Close();
  });
}

TEST(NetPacketConn, SetDeadlineReachesOnlyTheWrappedConnection) {
  RunCo([]() -> Task<void> {
    auto f = co_await Fixture::Make();
    // The call passes through to the socket and leaves the slot's deadline at zero. The wrapper
    // therefore still reads directly, and the timeout comes from below.
    f.pc->SetDeadline(f.clk->Now() - 1s);
    EXPECT_TRUE(f.pc->ReaderReplaceable()) << "the wrapper's own deadline stays unset";
    std::array<uint8_t, 8> b;
    auto r = co_await f.pc->ReadFrom(b);  // direct: the socket's past deadline fails it
    CO_ASSERT(!r);
    EXPECT_NE(r.error().Text().find("read udp"), std::string::npos) << r.error().Text();
    f.Close();
  });
}

}  // namespace
}  // namespace orvane::net::deadline
