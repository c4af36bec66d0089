/*
 * Tests the flow table and the write-back proxy under the conditions they are built for: several
 * threads racing to create one flow, the life of a flow's sockets and latches from creation to
 * deletion, and answers written while another thread keeps swapping the target. The socket tests
 * run as coroutines on real loopback UDP sockets, so closing and delivery are seen through actual
 * reads.
 */
#include "component/nat/table.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/net_testing.h"
#include "common/net/udp.h"

namespace orvane::component::nat {
namespace {

using namespace std::chrono_literals;
using net::nettest::AsBytes;
using net::nettest::RunCo;

// Does nothing, which is enough because the table only stores and returns senders and never calls
// them.
class FakeSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  constant::Task<Status> DoSniff(constant::Metadata&) override { co_return Ok(); }
  Task<void> Process(net::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::Addr RestoreReadFrom(const netip::Addr& a) override { return a; }
  void Send(constant::PacketAdapterPtr) override {}
};

TEST(Table, ConcurrentFirstPacketsCreateOneSender) {
  // A race may not show in a single run, so it is repeated, each time with an empty table.
  for (int round = 0; round < 20; ++round) {
    Table t;
    std::atomic<int> made{0}, created{0};
    // Sized before the threads start, so each one writes its own element without a lock. The
    // elements are read only after the joins.
    std::vector<constant::PacketSenderPtr> got(8);
    std::vector<std::thread> ths;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
      ths.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto [s, loaded] = t.GetOrCreate("127.0.0.1:5000", [&] {
          ++made;
          return std::make_shared<FakeSender>();
        });
        if (!loaded) ++created;
        got[i] = s;
      });
    }
    // Releases the waiting threads together, so that their first calls overlap as much as
    // possible.
    go = true;
    for (auto& th : ths) th.join();
    // One maker call and one caller told it created the entry, with all eight holding the same
    // sender.
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(created.load(), 1);
    for (auto& s : got) EXPECT_EQ(s, got[0]);
  }
}

TEST(Table, PerDestinationSocketsLiveInTheirFlow) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto listen = [&] {
      // Port 0 lets the system pick a free port, so the sockets can't clash with each other or
      // with another process.
      return *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    };
    Table t;
    const std::string flow = "10.0.0.2:4000";
    auto a = listen(), b = listen();

    // Without the flow's entry nothing is stored or found.
    EXPECT_FALSE(t.AddForLocalConn(flow, "1.1.1.1:53", a));
    EXPECT_EQ(t.GetForLocalConn(flow, "1.1.1.1:53"), nullptr);
    auto [no_lock, no_loaded] = t.GetOrCreateLockForLocalConn(flow, "k");
    EXPECT_EQ(no_lock, nullptr);
    EXPECT_FALSE(no_loaded);
    int visits = 0;
    t.RangeForLocalConn(flow, [&](const std::string&, const net::PacketConnPtr&) {
      ++visits;
      return true;
    });
    EXPECT_EQ(visits, 0);
    t.DeleteForLocalConn(flow, "x");  // harmless

    // Creates the flow's entry, after which the calls refused above succeed.
    t.GetOrCreate(flow, [] { return std::make_shared<FakeSender>(); });
    EXPECT_TRUE(t.AddForLocalConn(flow, "1.1.1.1:53", a));
    EXPECT_TRUE(t.AddForLocalConn(flow, "8.8.8.8:53", b));
    EXPECT_EQ(t.GetForLocalConn(flow, "1.1.1.1:53"), a);
    EXPECT_TRUE(t.AddForLocalConn(flow, "1.1.1.1:53", b)) << "replaces";
    EXPECT_EQ(t.GetForLocalConn(flow, "1.1.1.1:53"), b);
    EXPECT_EQ(t.GetForLocalConn("other", "1.1.1.1:53"), nullptr);

    t.RangeForLocalConn(flow, [&](const std::string&, const net::PacketConnPtr&) {
      ++visits;
      return false;  // stops at once
    });
    // Two sockets are stored and visits was 0, so 1 shows that returning false ended the walk
    // after the first.
    EXPECT_EQ(visits, 1);

    auto [l1, loaded1] = t.GetOrCreateLockForLocalConn(flow, "k");
    auto [l2, loaded2] = t.GetOrCreateLockForLocalConn(flow, "k");
    EXPECT_FALSE(loaded1);
    EXPECT_TRUE(loaded2);
    EXPECT_EQ(l1, l2);
    t.DeleteLockForLocalConn(flow, "k");
    auto [l3, loaded3] = t.GetOrCreateLockForLocalConn(flow, "k");
    EXPECT_FALSE(loaded3);
    // l1 still holds the deleted latch, so the new one can't have been given the same address and
    // the comparison proves it is a different object.
    EXPECT_NE(l3, l1);

    // The tunnel's end of a flow: close every socket, then delete the key.
    std::vector<std::string> closed;
    // Socket b replaced a under the first key, so both keys now lead to b. The walk closes b twice
    // and never touches a, which is why a is closed separately at the end.
    t.RangeForLocalConn(flow, [&](const std::string& k, const net::PacketConnPtr& c) {
      closed.push_back(k);
      (void)c->Close();
      return true;
    });
    // Sorted because the test doesn't depend on the order in which the map is walked.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));
    std::array<uint8_t, 4> buf;
    // Nothing was sent to b, so the read can fail only because the walk closed the socket.
    auto r = co_await b->ReadFrom(buf);
    EXPECT_FALSE(r.has_value()) << "the stored socket was closed";
    t.DeleteForLocalConn(flow, "8.8.8.8:53");
    EXPECT_EQ(t.GetForLocalConn(flow, "8.8.8.8:53"), nullptr);
    t.Delete(flow);
    EXPECT_EQ(t.GetForLocalConn(flow, "1.1.1.1:53"), nullptr);
    auto [s, loaded] = t.GetOrCreate(flow, [] { return std::make_shared<FakeSender>(); });
    EXPECT_FALSE(loaded) << "a deleted flow starts afresh";
    a->Close();
  });
}

// A write-back target that sends each answer from its own UDP socket.
class SocketTarget final : public constant::WriteBackTarget {
 public:
  SocketTarget(std::shared_ptr<net::UDPConn> s, net::NetAddrPtr to)
      : s_(std::move(s)), to_(std::move(to)) {}
  // Ignores the address passed in and sends to to_, so the receiver a datagram reaches tells which
  // target handled the write.
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr&) override {
    co_return co_await s_->WriteTo(b, *to_);
  }

 private:
  std::shared_ptr<net::UDPConn> s_;
  net::NetAddrPtr to_;
};

TEST(WriteBackProxy, EachAnswerGoesWhollyToOneTargetWhileItIsSwapped) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto listen = [&] {
      return *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    };
    auto rx_old = listen(), rx_new = listen(), tx = listen();
    // Both targets send from tx and differ only in the receiver.
    auto t_old = std::make_shared<SocketTarget>(tx, rx_old->LocalAddr());
    auto t_new = std::make_shared<SocketTarget>(tx, rx_new->LocalAddr());
    auto wb = NewWriteBackProxy(t_old);

    constexpr int kWrites = 100;  // stays within the receivers' socket buffers
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      // Even steps install t_new and odd ones t_old, so the first swap already moves away from the
      // starting target.
      for (int i = 0; !stop.load(); ++i) wb->UpdateWriteBack(i % 2 ? t_old : t_new);
    });
    std::string payload(100, 'a');
    for (int i = 0; i < kWrites; ++i) {
      payload[0] = static_cast<char>('A' + i % 26);
      // A null address is fine here, since SocketTarget doesn't read it.
      auto n = co_await wb->WriteBack(AsBytes(payload), nullptr);
      CO_ASSERT(n.has_value());
      EXPECT_EQ(*n, payload.size());
    }
    // Must come before the join, as the swapper loops until it sees the flag.
    stop = true;
    swapper.join();

    int got = 0;
    for (auto& rx : {rx_old, rx_new}) {
      // The read loop has no count to stop at. It ends when a read fails, which happens once the
      // queue is empty and the 200 ms have passed.
      rx->SetReadDeadline(clock::System()->Now() + 200ms);
      // Larger than the 100-byte payload, so a datagram that was too long would show in r->n and
      // not be cut to the expected size.
      std::array<uint8_t, 2000> b;
      for (;;) {
        auto r = co_await rx->ReadFrom(b);
        if (!r) break;
        EXPECT_EQ(r->n, payload.size()) << "an answer arrived whole";
        ++got;
      }
    }
    // How the answers split between the receivers depends on timing, so only the total is checked:
    // none lost and none sent to both.
    EXPECT_EQ(got, kWrites);
    for (auto& c : {rx_old, rx_new, tx}) c->Close();
  });
}

}  // namespace
}  // namespace orvane::component::nat
