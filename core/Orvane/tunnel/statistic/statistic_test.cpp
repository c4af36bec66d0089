// Counting rules of the trackers, the manager's rates and totals, the connection list and the
// snapshot's JSON form.
#include "tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "common/async/async.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/udp.h"
#include "common/net/wrap/relay.h"
#include "common/rcumap/reclaim.h"
#include "common/runtime/runtime.h"
#include "constant/rule_type.h"
#include "tunnel/tunnel_testing.h"

namespace orvane::tunnel::statistic {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;
using tunnel::testing::ChainConn;

constant::MetadataPtr Meta() {
  auto m = std::make_shared<constant::Metadata>();
  m->host = "example.test";
  m->dst_port = 443;
  return m;
}

std::shared_ptr<ChainConn> WithChain(net::ConnPtr c, std::vector<std::string> chain) {
  auto cc = std::make_shared<ChainConn>(std::move(c), "x");
  cc->chain_.assign(chain.begin(), chain.end());
  return cc;
}

class SuffixRule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "auto"; }
  constant::RuleMatch Match(const constant::Metadata&, const constant::RuleMatchHelper&) const override {
    return constant::RuleMatch::Yes("auto");
  }
  std::string Payload() const override { return "example.test"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainSuffix; }
};

Manager NewManager() { return Manager(std::make_unique<velora::platform::FakeProcMem>(), 42); }

TEST(Tracker, CountsDirectAndProxiedByChain) {
  struct Case {
    std::vector<std::string> chain;
    bool proxied;
  } cases[] = {
      {{"DIRECT"}, false},
      {{"DIRECT", "auto"}, false},  // a group that chose the direct outbound
      {{}, true},
      {{"ss1", "auto"}, true},
      {{"direct"}, true},  // the name is compared exactly
  };
  for (const auto& c : cases) {
    auto mgr = NewManager();
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      auto t = NewTCPTracker(WithChain(a, c.chain), &mgr, Meta(), nullptr, 0, 0, true);
      CO_ASSERT(co_await t->Write(AsBytes("hello")));
      std::vector<uint8_t> got(16);
      CO_ASSERT(co_await b->Read(got));
      CO_ASSERT(co_await b->Write(AsBytes("abc")));
      CO_ASSERT(co_await t->Read(got));
      (void)t->Close();
    });
    EXPECT_EQ(mgr.TotalTraffic(false).up, 5);
    EXPECT_EQ(mgr.TotalTraffic(false).down, 3);
    EXPECT_EQ(mgr.TotalTraffic(true).up, c.proxied ? 5 : 0);
    EXPECT_EQ(mgr.TotalTraffic(true).down, c.proxied ? 3 : 0);
  }
}

TEST(Tracker, OwnTotalsWithoutPushAndInitialUpload) {
  auto mgr = NewManager();
  std::vector<TrackerPtr> hooked;
  mgr.SetJoinHook([&](const TrackerPtr& t) {
    // The hook runs before the tracker can be found.
    EXPECT_EQ(mgr.Get(t->ID()), nullptr);
    hooked.push_back(t);
  });
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto [c, d] = net::Pipe(ex, orvane::clock::System());
    // Not pushed (the DNS dialer's kind): own totals only, still listed and reported.
    auto quiet = NewTCPTracker(WithChain(a, {"ss1"}), &mgr, Meta(), nullptr, 0, 0, false);
    CO_ASSERT(co_await quiet->Write(AsBytes("1234")));
    EXPECT_EQ(quiet->Info()->upload_total.load(), 4);
    EXPECT_EQ(mgr.TotalTraffic(false).up, 0);
    // Bytes written while dialing count at creation, into both.
    auto early = NewTCPTracker(WithChain(c, {"ss1"}), &mgr, Meta(), nullptr, 120, 0, true);
    EXPECT_EQ(early->Info()->upload_total.load(), 120);
    EXPECT_EQ(mgr.TotalTraffic(false).up, 120);
    EXPECT_EQ(mgr.TotalTraffic(true).up, 120);
    EXPECT_EQ(mgr.Count(), 2u);
    EXPECT_EQ(hooked.size(), 2u);
    EXPECT_EQ(mgr.Get(quiet->ID()), quiet);
    (void)quiet->Close();
    EXPECT_EQ(mgr.Get(quiet->ID()), nullptr);
    // A second close leaves the manager alone but still reaches the connection, which tells
    // that it was closed already.
    auto again = quiet->Close();
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_TRUE(Is(again.error(), net::ErrClosed())) << again.error().Text();
    }
    EXPECT_EQ(mgr.Count(), 1u);
    (void)early->Close();
    (void)b;
    (void)d;
    // The pipes' timers belong to this loop: let go of the trackers before it ends.
    hooked.clear();
  });
}

// A UDP tracker is a datagram codec that changes nothing: a caller that batches beneath it (on a
// relay's route) runs every datagram through it, and each counts as it would through WriteTo and
// ReadFrom (an empty span, a datagram a lower codec dropped, counts nothing).
TEST(Tracker, UdpTrackerCountsTheRunsItCodes) {
  auto mgr = NewManager();
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sock = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"),
                                     orvane::clock::System());
    CO_ASSERT(sock);
    auto chained = std::make_shared<tunnel::testing::ChainPacketConn>(*sock, "ss1");
    auto t = NewUDPTracker(chained, &mgr, Meta(), nullptr, 0, 0, true);
    const net::DatagramCodec& codec = *t;
    EXPECT_EQ(codec.CodecOverhead(), 0u);
    // One datagram through WriteTo and ReadFrom (to itself).
    auto self = netip::UDPAddrFrom((*sock)->LocalAddrPort());
    CO_ASSERT(co_await t->WriteTo(AsBytes("12345"), *self));
    std::vector<uint8_t> b(64);
    CO_ASSERT(co_await t->ReadFrom(b));
    // A run each way, unchanged.
    std::vector<uint8_t> x(100, 'x'), y(1200, 'y'), z(7, 'z');
    const std::vector<std::span<uint8_t>> out = {x, y, z};
    codec.EncodeInPlace(out);
    std::vector<std::span<uint8_t>> in = {x, {}, z};
    codec.DecodeInPlace(in);
    EXPECT_EQ(x, std::vector<uint8_t>(100, 'x'));
    EXPECT_EQ(in[0].size(), 100u);
    EXPECT_TRUE(in[1].empty());
    EXPECT_EQ(t->Info()->upload_total.load(), 5 + 100 + 1200 + 7);
    EXPECT_EQ(t->Info()->download_total.load(), 5 + 100 + 7);
    EXPECT_EQ(mgr.TotalTraffic(true).up, 5 + 100 + 1200 + 7);
    EXPECT_EQ(mgr.TotalTraffic(true).down, 5 + 100 + 7);
    (void)t->Close();
  });
}

TEST(Tracker, RelayCountsBytesItMovesPastTheTracker) {
  auto mgr = NewManager();
  RunCo([&]() -> Task<void> {
    auto p = co_await net::nettest::LoopbackTcpPair();   // client <-> local
    auto q = co_await net::nettest::LoopbackTcpPair();   // remote <-> server
    auto t = NewTCPTracker(WithChain(q.client, {"ss1"}), &mgr, Meta(), nullptr, 0, 0, true);
    auto ex = co_await boost::asio::this_coro::executor;
    auto done = std::make_shared<async::SharedResult<net::wrap::RelayStats>>();
    boost::asio::co_spawn(
        ex,
        [&, done]() -> Task<void> { done->Set(co_await net::wrap::Relay(p.server, t, orvane::clock::System())); },
        boost::asio::detached);
    std::string up(100000, 'u'), down(70000, 'd');
    CO_ASSERT(co_await p.client->Write(AsBytes(up)));
    CO_ASSERT(co_await net::nettest::ReadFull(*q.server, up.size()));
    CO_ASSERT(co_await q.server->Write(AsBytes(down)));
    CO_ASSERT(co_await net::nettest::ReadFull(*p.client, down.size()));
    (void)p.client->Close();
    (void)q.server->Close();
    auto stats = co_await done->Wait();
    CO_ASSERT(stats.has_value());
    EXPECT_TRUE(stats->spliced);  // counting did not stop the zero-copy path
    EXPECT_EQ(t->Info()->upload_total.load(), 100000);
    EXPECT_EQ(t->Info()->download_total.load(), 70000);
    EXPECT_EQ(mgr.TotalTraffic(true).up, 100000);
    EXPECT_EQ(mgr.TotalTraffic(true).down, 70000);
  });
}

TEST(Manager, TicksMoveTempIntoRateAndResetClearsCounters) {
  auto mgr = NewManager();
  mgr.AddDownload(3000, true);
  mgr.AddUpload(10, false);
  EXPECT_EQ(mgr.NowTraffic(false).down, 0);
  mgr.Tick();
  EXPECT_EQ(mgr.NowTraffic(false).down, 3000);
  EXPECT_EQ(mgr.NowTraffic(true).down, 3000);
  EXPECT_EQ(mgr.NowTraffic(false).up, 10);
  EXPECT_EQ(mgr.NowTraffic(true).up, 0);
  mgr.Tick();
  EXPECT_EQ(mgr.NowTraffic(false).down, 0);
  EXPECT_EQ(mgr.TotalTraffic(false).down, 3000);
  mgr.AddDownload(5, true);
  mgr.Tick();
  mgr.ResetStatistic();
  for (bool proxy : {false, true}) {
    EXPECT_EQ(mgr.NowTraffic(proxy).down, 0);
    EXPECT_EQ(mgr.TotalTraffic(proxy).down, 0);
    EXPECT_EQ(mgr.TotalTraffic(proxy).up, 0);
  }
}

TEST(Manager, TickerRunsOnTheClock) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto mgr = NewManager();
  boost::asio::io_context io;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  boost::asio::co_spawn(io, mgr.RunTicker(clock, ctx), boost::asio::detached);
  io.poll();
  mgr.AddUpload(7, false);
  clock->Advance(std::chrono::milliseconds(999));
  io.poll();
  EXPECT_EQ(mgr.NowTraffic(false).up, 0);
  clock->Advance(std::chrono::milliseconds(1));
  io.poll();
  EXPECT_EQ(mgr.NowTraffic(false).up, 7);
  cancel();
  io.run();
}

TEST(Manager, SnapshotJsonKeysInOrderAndMemory) {
  auto mem = std::make_unique<velora::platform::FakeProcMem>();
  auto* fake = mem.get();
  fake->mem.rss = 123456;
  Manager mgr(std::move(mem), 42);
  auto empty = boost::json::parse(mgr.Snapshot().MarshalJSON()).as_object();
  EXPECT_EQ(empty.at("memory").to_number<uint64_t>(), 0u);  // nothing measured yet
  EXPECT_TRUE(empty.at("connections").as_array().empty());
  EXPECT_EQ(mgr.Memory(), 123456u);
  EXPECT_EQ(fake->last_pid, 42);
  fake->err = Error::New("gone");
  EXPECT_EQ(mgr.Memory(), 123456u);  // a failed read keeps the last good value

  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto cc = WithChain(a, {"DIRECT", "auto"});
    cc->remote_ = "93.184.216.34";
    auto t = NewTCPTracker(cc, &mgr, Meta(), std::make_shared<SuffixRule>(), 0, 0, true);
    CO_ASSERT(co_await t->Write(AsBytes("xy")));
    auto json = mgr.Snapshot().MarshalJSON();
    auto v = boost::json::parse(json).as_object();
    std::vector<std::string> keys;
    for (auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections",
                                              "memory"}));
    EXPECT_EQ(v.at("uploadTotal").as_int64(), 2);
    EXPECT_EQ(v.at("memory").to_number<uint64_t>(), 123456u);
    auto conn = v.at("connections").as_array().at(0).as_object();
    keys.clear();
    for (auto& kv : conn) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start",
                                              "chains", "providerChains", "rule", "rulePayload"}));
    EXPECT_EQ(conn.at("id").as_string(), t->ID());
    EXPECT_EQ(conn.at("id").as_string().size(), 36u);
    EXPECT_EQ(conn.at("upload").as_int64(), 2);
    EXPECT_EQ(conn.at("chains").as_array().size(), 2u);
    EXPECT_EQ(conn.at("rule").as_string(), "DomainSuffix");
    EXPECT_EQ(conn.at("rulePayload").as_string(), "example.test");
    EXPECT_EQ(conn.at("metadata").as_object().at("remoteDestination").as_string(),
              "93.184.216.34");
    (void)t->Close();
    (void)b;
  });
}

TEST(Format, TimeIsRfc3339WithTrimmedFraction) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000) + nanoseconds(120000000)};
  EXPECT_EQ(FormatTime(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatTime(system_clock::time_point{seconds(1700000000)}), "2023-11-14T22:13:20Z");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2023-11-14T17:13:20.12-05:00");
  unsetenv("TZ");
  tzset();
}

// Where each probed connection was destroyed.
struct Teardowns {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  size_t Count() {
    std::lock_guard lk(mu);
    return threads.size();
  }
};

// A layer that records the thread its connection is destroyed on.
class DestroyProbe final : public net::ForwardingConn {
 public:
  DestroyProbe(net::ConnPtr c, std::shared_ptr<Teardowns> t)
      : ForwardingConn(std::move(c)), t_(std::move(t)) {}
  ~DestroyProbe() override {
    std::lock_guard lk(t_->mu);
    t_->threads.push_back(std::this_thread::get_id());
  }

 private:
  std::shared_ptr<Teardowns> t_;
};

// Tracked connections (over sockets and over in-memory pipes) are torn down from a control
// thread while each has a read pending on its worker, and the reading task holds nothing but the
// operation: closing ends every read with an error, and no connection is destroyed on any thread
// but a worker or the one that let go of it (never the list's reclamation thread, while its
// worker may still be inside the read).
TEST(Tracker, TeardownWithReadsPendingEndsOnTheConnectionsOwnThreads) {
  constexpr size_t kWorkers = 4, kPerRound = 64, kRounds = 6;
  runtime::Runtime rt{runtime::Runtime::Options{kWorkers, 1}};
  std::set<std::thread::id> allowed{std::this_thread::get_id()};
  for (size_t i = 0; i < kWorkers; ++i) {
    allowed.insert(boost::asio::co_spawn(
                       rt.Workers().At(i).GetExecutor(),
                       []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); },
                       boost::asio::use_future)
                       .get());
  }
  for (bool over_pipe : {false, true}) {
    SCOPED_TRACE(over_pipe ? "pipe" : "tcp");
    auto mgr = NewManager();
    auto torn = std::make_shared<Teardowns>();
    std::atomic<size_t> reads_ended{0}, reads_failed{0};
    for (size_t round = 0; round < kRounds; ++round) {
      std::vector<std::shared_ptr<TcpTracker>> trackers;
      std::vector<net::ConnPtr> peers;
      for (size_t i = 0; i < kPerRound; ++i) {
        auto ex = rt.Workers().At(i % kWorkers).GetExecutor();
        auto [t, peer] =
            boost::asio::co_spawn(
                ex,
                [&, ex]() -> Task<std::pair<std::shared_ptr<TcpTracker>, net::ConnPtr>> {
                  net::ConnPtr mine, theirs;
                  if (over_pipe) {
                    std::tie(mine, theirs) = net::Pipe(ex, orvane::clock::System());
                  } else {
                    auto pair = co_await net::nettest::LoopbackTcpPair();
                    mine = pair.client;
                    theirs = pair.server;
                  }
                  auto t = NewTCPTracker(
                      WithChain(std::make_shared<DestroyProbe>(mine, torn), {"DIRECT"}), &mgr,
                      Meta(), nullptr, 0, 0, true);
                  // The read runs as a task of its own that holds only its buffer.
                  auto buf = std::make_shared<std::vector<uint8_t>>(64);
                  boost::asio::co_spawn(
                      ex, t->Read(*buf),
                      [buf, &reads_ended, &reads_failed](std::exception_ptr,
                                                         Result<size_t> r) {
                        if (!r) reads_failed.fetch_add(1);
                        reads_ended.fetch_add(1);
                      });
                  co_return std::make_pair(t, theirs);
                },
                boost::asio::use_future)
                .get();
        trackers.push_back(t);
        peers.push_back(peer);
      }
      EXPECT_EQ(mgr.Count(), kPerRound);
      // The workers are busy for a moment, as under load: the closes they are handed and the
      // reads' completions wait behind that work.
      for (size_t w = 0; w < kWorkers; ++w) {
        boost::asio::post(rt.Workers().At(w).GetExecutor(),
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
      }
      // Let go from here, as the controller's close does: close, then drop the reference.
      for (auto& t : trackers) {
        (void)t->Close();
        t.reset();
      }
      rcumap::reclaim::Barrier();
      // At most about 20 s of 2 ms naps: the workers are real threads.
      for (int nap = 0; nap < 10000 && (reads_ended.load() < (round + 1) * kPerRound ||
                                         torn->Count() < (round + 1) * kPerRound);
           ++nap) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      for (auto& p : peers) (void)p->Close();
    }
    EXPECT_EQ(reads_ended.load(), kRounds * kPerRound);
    EXPECT_EQ(reads_failed.load(), kRounds * kPerRound);
    EXPECT_EQ(mgr.Count(), 0u);
    std::lock_guard lk(torn->mu);
    ASSERT_EQ(torn->threads.size(), kRounds * kPerRound);
    size_t elsewhere = 0;
    for (auto id : torn->threads) elsewhere += allowed.count(id) ? 0 : 1;
    EXPECT_EQ(elsewhere, 0u) << "connections destroyed on a thread that never owned them";
  }
}

}  // namespace
}  // namespace orvane::tunnel::statistic
