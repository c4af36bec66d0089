/*
 * Exercises the dialer's dialing, listening, early-data and interface-binding calls, mostly with
 * fakes on a manual clock. Harness scripts the connects: its net dialer sleeps for a planned
 * delay, then refuses or returns a FakeConn, while Run moves the clock in fixed steps, so a race
 * has an exact finishing time. FixedResolver supplies addresses in a set order and logs which
 * family was asked for. The socket tests use real loopback listeners instead, so there the
 * io_context runs on wall time even where deadlines follow a manual clock.
 */
#include "component/dialer/dialer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/dialer/bind.h"
#include "component/dialer/socket.h"
#include "component/dialer/dialer_testing.h"
#include "common/net/wrap/conns.h"
#include "component/dialer/tfo.h"

namespace orvane::component::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netip::MustParseAddr;

class FixedResolver final : public Resolver {
 public:
  explicit FixedResolver(std::vector<std::string> ips) {
    for (auto& s : ips) ips_.push_back(MustParseAddr(s));
  }
  Task<Result<std::vector<netip::Addr>>> LookupIP(const context::Context&, const std::string& host,
                                                  Family family) override {
    // Logged per call, so a test can check the number of lookups as well as the family asked for.
    families.push_back(family);
    std::vector<netip::Addr> out;
    for (auto& a : ips_) {
      bool v4 = a.Unmap().Is4();
      if (family == Family::kAll || (family == Family::kV4) == v4) out.push_back(a);
    }
    co_return out;
  }
  std::vector<Family> families;

 private:
  std::vector<netip::Addr> ips_;
};

// A conn that records its address and whether it was closed.
class FakeConn final : public net::ForwardingConn {
 public:
  FakeConn(net::ConnPtr inner, std::string addr, std::shared_ptr<std::map<std::string, bool>> closed)
      : ForwardingConn(std::move(inner)), addr_(std::move(addr)), closed_(std::move(closed)) {}
  // The record goes into the shared map and not the object, so a test can still ask about a losing
  // connection after the dialer has dropped it.
  Status Close() override {
    (*closed_)[addr_] = true;
    return ForwardingConn::Close();
  }
  std::string addr_;
  std::shared_ptr<std::map<std::string, bool>> closed_;
};

// Each address connects (or fails) after its delay on the manual clock.
struct Plan {
  int delay_ms;
  bool ok;
};

// The dials it makes hold a pointer to it, so it must outlive them.
struct Harness {
  asio::io_context ioc;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<std::map<std::string, bool>> closed = std::make_shared<std::map<std::string, bool>>();
  // Addresses in the order the net dialer was asked for them, including ones that have no plan.
  std::vector<std::string> dialed;
  // Whether a dial's context had ended by the time its connect completed (a cancelled loser).
  std::map<std::string, bool> ended;

  // Plans are keyed by the exact text of the destination, brackets and port included. An address
  // that is not listed fails at once as "unplanned".
  net::DialerPtr Dialer(std::map<std::string, Plan> plans) {
    return net::MakeDialer([this, plans](const context::Context& ctx, const std::string&,
                                         const netip::Destination& dest) -> Task<Result<net::ConnPtr>> {
      std::string address = dest.String();
      dialed.push_back(address);
      auto it = plans.find(address);
      if (it == plans.end()) co_return Fail("unplanned " + address);
      auto start = clock->Now();
      // The sleep is not given ctx, so a cancelled dial still completes at its planned time. That
      // produces the late connection which a losing dial must have closed.
      auto s = co_await clock->SleepUntil(start + std::chrono::milliseconds(it->second.delay_ms));
      if (!s) co_return Fail(s.error());
      // Recorded before the ok check, so a refused dial gets an entry too.
      ended[address] = !ctx.Err().IsNil();
      if (!it->second.ok) co_return Fail("refused " + address);
      auto [a, b] = net::Pipe(ioc.get_executor(), orvane::clock::System());
      co_return net::ConnPtr(std::make_shared<FakeConn>(a, address, closed));
    });
  }

  // Runs the dial on manual time in 10 ms steps; returns (result, elapsed ms).
  std::pair<Result<net::ConnPtr>, int> Run(std::string network, std::string address,
                                           std::vector<Option> opts) {
    // Empty until the dial finishes, which is how the loop below knows when to stop counting.
    std::optional<Result<net::ConnPtr>> out;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          out = co_await DialContext(context::Background(), network, address, testing::WithTestParts(opts));
        },
        asio::detached);
    int elapsed = 0;
    // Starts the dial before the clock first moves. Without this poll the sleeps would begin a
    // step late and the finishing times would be off by 10 ms.
    ioc.poll();
    // The result is looked for after each step, so a dial won at 120 ms reports 120 after 12
    // steps. The bound gives up on a hung dial after 20 s of manual time.
    while (!out && elapsed < 20000) {
      clock->Advance(10ms);
      elapsed += 10;
      ioc.poll();
    }
    // Let the losers finish so that their connections are closed.
    for (int i = 0; i < 2000; ++i) {
      // 2000 steps add another 20 s of manual time, which covers the longest planned delay used
      // here, 10000 ms.
      clock->Advance(10ms);
      ioc.poll();
    }
    return {std::move(*out), elapsed};
  }
};

// The cast is unchecked, so pass only connections that came from Harness::Dialer.
std::string AddrOf(const net::ConnPtr& c) { return static_cast<FakeConn&>(*c).addr_; }

// One IPv4 and one IPv6 address race. With a preference, a win by the other family is held until
// the preferred one succeeds or fails, or until the next 300 ms tick. So an IPv6 win at 100 is
// returned at 300, one at 350 waits for 600, and one at 100 gives way to a preferred IPv4 that
// connects at 200. With no preference the win at 100 is returned at 100.
TEST(DialerDualStack, RaceTable) {
  struct Case {
    std::string name;
    int prefer;
    Plan v4, v6;
    std::string want;  // address won, or "" for an error
    // Manual time at which the dial must return, in multiples of Run's 10 ms step.
    int at_ms;
    std::string closed;  // a connection made but not returned, closed
    // Compared as exact text, so the order of the failures matters: in both failing rows the error
    // from 200 ms is listed ahead of the one from 100 ms.
    std::string err;
  } cases[] = {
      {"v6 win held to the tick", 4, {10000, true}, {100, true}, "[2001:db8::1]:80", 300, "", ""},
      {"preferred v4 wins later", 4, {200, true}, {100, true}, "1.1.1.1:80", 200,
       "[2001:db8::1]:80", ""},
      {"no preference: first wins", 0, {250, true}, {100, true}, "[2001:db8::1]:80", 100,
       "1.1.1.1:80", ""},
      {"held fallback used when primary fails", 6, {50, true}, {120, false}, "1.1.1.1:80", 120, "",
       ""},
      {"held past a late tick", 4, {10000, true}, {350, true}, "[2001:db8::1]:80", 600, "", ""},
      {"both fail: later failure first", 0, {100, false}, {200, false}, "", 200, "",
       "connect failed: refused [2001:db8::1]:80\nconnect failed: refused 1.1.1.1:80"},
      {"non-primary failure goes last", 4, {200, false}, {100, false}, "", 200, "",
       "connect failed: refused 1.1.1.1:80\nconnect failed: refused [2001:db8::1]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, since the clock, the dial log and the closed map would otherwise carry
    // over.
    Harness h;
    auto res = std::make_shared<FixedResolver>(std::vector<std::string>{"1.1.1.1", "2001:db8::1"});
    std::vector<Option> opts = {WithResolver(res), WithClock(h.clock),
                                WithNetDialer(h.Dialer({{"1.1.1.1:80", c.v4},
                                                        {"[2001:db8::1]:80", c.v6}}))};
    // A prefer of 0 adds neither option, so that race has no favourite.
    if (c.prefer == 4) opts.push_back(WithPreferIPv4());
    if (c.prefer == 6) opts.push_back(WithPreferIPv6());
    auto [r, at] = h.Run("tcp", "example.com:80", opts);
    EXPECT_EQ(at, c.at_ms);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(AddrOf(*r), c.want);
    // operator[] adds a false entry for an address that was never closed, so a winner with no
    // record passes.
    EXPECT_FALSE((*h.closed)[c.want]);
    // The loser may connect after the result is known: with no preference, IPv4 connects at 250,
    // after the win at 100. The check therefore relies on the extra steps at the end of Run.
    if (!c.closed.empty()) {
      EXPECT_TRUE((*h.closed)[c.closed]) << c.closed << " left open";
    }
  }
}

// Both addresses are IPv6, so the IPv4 preference has nothing to favour. The refusal takes 500 ms
// and the connect another 500, which gives 1000; a win held to a 300 ms tick would come back at
// 1200.
TEST(DialerDualStack, SingleFamilyHasNoTicker) {
  Harness h;
  auto res = std::make_shared<FixedResolver>(std::vector<std::string>{"2001:db8::1", "2001:db8::2"});
  auto [r, at] = h.Run("tcp", "example.com:443",
                       {WithResolver(res), WithClock(h.clock), WithPreferIPv4(),
                        WithNetDialer(h.Dialer({{"[2001:db8::1]:443", {500, false}},
                                                {"[2001:db8::2]:443", {500, true}}}))});
  ASSERT_TRUE(r);
  EXPECT_EQ(AddrOf(*r), "[2001:db8::2]:443");
  EXPECT_EQ(at, 1000);  // serial: one after the other, nothing held
}

TEST(DialerStrategies, NetworkWordsAndAddresses) {
  {  // single stack rewrites "tcp" to "tcp4" and asks for IPv4 only; a mapped answer is IPv4
    Harness h;
    auto res = std::make_shared<FixedResolver>(
        std::vector<std::string>{"::ffff:2.2.2.2", "2001:db8::1"});
    auto [r, at] = h.Run("tcp", "example.com:80",
                         {WithResolver(res), WithClock(h.clock), WithOnlySingleStack(true),
                          WithNetDialer(h.Dialer({{"2.2.2.2:80", {0, true}}}))});
    ASSERT_TRUE(r) << r.error().Text();
    // Comparing the whole vector also shows that a single lookup was made, with no second one for
    // IPv6.
    EXPECT_EQ(res->families, std::vector<Family>{Family::kV4});
    EXPECT_EQ(h.dialed, std::vector<std::string>{"2.2.2.2:80"});
  }
  {  // serial: every failure joined in order
    Harness h;
    auto res = std::make_shared<FixedResolver>(std::vector<std::string>{"1.1.1.1", "1.1.1.2"});
    auto [r, at] = h.Run("tcp4", "example.com:80",
                         {WithResolver(res), WithClock(h.clock),
                          WithNetDialer(h.Dialer({{"1.1.1.1:80", {10, false}},
                                                  {"1.1.1.2:80", {10, false}}}))});
    ASSERT_FALSE(r);
    // Unlike the two-family race, a serial dial puts no "connect failed: " in front of each
    // failure.
    EXPECT_EQ(r.error().Text(), "refused 1.1.1.1:80\nrefused 1.1.1.2:80");
  }
  {  // tcp-concurrent: every address at once, the first success wins; the losers are cancelled
    auto settings = std::make_shared<Settings>();
    settings->SetTcpConcurrent(true);
    Harness h;
    auto res = std::make_shared<FixedResolver>(
        std::vector<std::string>{"1.1.1.1", "1.1.1.2", "2001:db8::1"});
    auto [r, at] = h.Run("tcp", "example.com:80",
                         {WithResolver(res), WithClock(h.clock), WithSettings(settings),
                          WithNetDialer(h.Dialer({{"1.1.1.1:80", {300, true}},
                                                  {"1.1.1.2:80", {50, false}},
                                                  {"[2001:db8::1]:80", {120, true}}}))});
    ASSERT_TRUE(r);
    EXPECT_EQ(AddrOf(*r), "[2001:db8::1]:80");
    EXPECT_EQ(at, 120);
    EXPECT_FALSE(h.ended["[2001:db8::1]:80"]);
    EXPECT_TRUE(h.ended["1.1.1.1:80"]) << "the losing dial's context is cancelled";
    EXPECT_TRUE((*h.closed)["1.1.1.1:80"]);
  }
  // The net dialer gets no plans, so reaching it would give an "unplanned" error. The wanted texts
  // show that these dials fail earlier: on the network word, the address text, an empty lookup or
  // a literal of the wrong family.
  struct ErrCase {
    std::string network, address;
    std::vector<std::string> ips;
    std::string want;
  } errs[] = {
      {"ip", "example.com:80", {"1.1.1.1"}, "invalided network stack"},
      {"tcp", "example.com", {"1.1.1.1"}, "address example.com: missing port in address"},
      {"tcp", "example.com:80", {}, "no ip address"},
      {"tcp4", "example.com:80", {}, "no ip address"},
      {"tcp4", "[2001:db8::1]:80", {}, "dns resolve failed: ip version error"},
  };
  for (const auto& e : errs) {
    Harness h;
    auto res = std::make_shared<FixedResolver>(e.ips);
    auto [r, at] = h.Run(e.network, e.address,
                         {WithResolver(res), WithClock(h.clock), WithNetDialer(h.Dialer({}))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), e.want) << e.network << " " << e.address;
  }
}

// The first write opens the connection, and the connect callback receives the written bytes as
// early data. A read that starts first has to wait for that. If five seconds of manual time pass
// without a write, the read ends with ErrUnexpectedEOF, and a write arriving then fails without
// connecting.
TEST(DialerTFO, FiveSecondLife) {
  struct Case {
    std::string name;
    int write_at_ms;  // -1: never written
    bool want_ok;
  } cases[] = {{"read only", -1, false}, {"written in time", 4990, true}, {"written late", 5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto clock = std::make_shared<ManualClock>();
    std::vector<std::string> early_seen;
    // The far end of the pipe, set inside the connect callback, so the writer may use it only
    // after Write has succeeded.
    net::ConnPtr peer;
    auto conn = NewTFOConn(ioc.get_executor(), clock,
                           [&](const context::Context&, std::span<const uint8_t> early)
                               -> Task<Result<net::ConnPtr>> {
                             // Copied because a span does not own its bytes.
                             early_seen.emplace_back(early.begin(), early.end());
                             auto [a, b] = net::Pipe(ioc.get_executor(), orvane::clock::System());
                             peer = b;
                             co_return a;
                           });
    // Two levels: the optional tells whether the call has returned, the Result whether it
    // succeeded.
    std::optional<Result<size_t>> read;
    std::optional<Result<size_t>> wrote;
    uint8_t buf[8];
    // Nothing is connected before the first write, and conn has to say so through both queries.
    EXPECT_TRUE(net::wrap::NeedHandshake(conn));
    EXPECT_FALSE(conn->ReaderReplaceable());
    // Waiting from time zero: the loop's first poll starts it before the clock moves.
    asio::co_spawn(ioc, [&]() -> Task<void> { read = co_await conn->Read(buf); }, asio::detached);
    // When step t begins, the clock has advanced by exactly t ms. The write at 4990 therefore
    // falls in the last step inside the five seconds, and the one at 5000 arrives just as they
    // end.
    for (int t = 0; t <= 6000; t += 10) {
      if (t == c.write_at_ms) {
        asio::co_spawn(
            ioc,
            [&]() -> Task<void> {
              static const uint8_t hello[] = {'h', 'i'};
              wrote = co_await conn->Write(hello);
              if (*wrote) {
                static const uint8_t back[] = {'o', 'k'};
                (void)co_await peer->Write(back);
              }
            },
            asio::detached);
      }
      ioc.poll();
      clock->Advance(10ms);
    }
    // Runs whatever the last Advance made ready.
    ioc.poll();
    ASSERT_TRUE(read);
    if (c.want_ok) {
      EXPECT_FALSE(net::wrap::NeedHandshake(conn));  // connected by the first write
      ASSERT_TRUE(*read) << read->error().Text();
      // A single entry means the callback ran once and was given the whole first write.
      EXPECT_EQ(early_seen, std::vector<std::string>{"hi"});
      EXPECT_TRUE(*wrote);
    } else {
      ASSERT_FALSE(*read);
      EXPECT_EQ(read->error(), ErrUnexpectedEOF());
      // Filled only in the late row, where the failed write must also have left the callback
      // uncalled. In the read-only row it stays empty.
      if (wrote) {
        ASSERT_FALSE(*wrote);
        EXPECT_TRUE(early_seen.empty());
      }
    }
  }
}

// Interface option setter that fails on command.
class FakeSetter final : public OptionSetter {
 public:
  bool fail6 = false, fail4 = false;
  // Raised before the outcome is chosen, so failed attempts count too.
  int calls = 0;
  Status SetIPv6Interface(int, const iface::Interface&) override {
    ++calls;
    return fail6 ? Status(Fail("no v6")) : Ok();
  }
  Status SetIPv4Interface(int, const iface::Interface&) override {
    ++calls;
    return fail4 ? Status(Fail("no v4")) : Ok();
  }
};

TEST(DialerBind, ErrorPrecedence) {
  auto setter = std::make_shared<FakeSetter>();
  iface::Interface ifc;
  ifc.Name = "eth0";
  struct Case {
    std::string network, address, dest;
    bool fail6, fail4;
    std::string want;  // "" = ok
    int calls;
  } cases[] = {
      {"tcp4", "127.0.0.1:80", "127.0.0.1", true, true, "", 0},      // loopback: untouched
      {"tcp4", "169.254.1.1:80", "169.254.1.1", true, true, "", 0},  // link-local
      {"udp4", "224.0.0.1:80", "224.0.0.1", true, true, "", 0},      // multicast
      {"tcp4", "255.255.255.255:80", "255.255.255.255", true, true, "", 0},
      {"tcp4", "192.168.1.10:80", "192.168.1.10", true, false, "", 2},  // private: pinned
      {"tcp4", "192.168.1.10:80", "192.168.1.10", false, true, "bind4: no v4", 2},
      {"tcp6", "[2001:db8::1]:80", "2001:db8::1", true, false, "bind6: no v6", 2},
      {"ip6", "[2001:db8::1]:80", "2001:db8::1", true, false, "bind6: no v6", 2},
      {"tcp", "8.8.8.8:80", "8.8.8.8", true, true, "", 2},  // any other word reports nothing
      {"udp6", ":0", "8.8.8.8", true, false, "", 2},        // wildcard toward IPv4: v4 decides
      {"udp6", ":0", "::ffff:8.8.8.8", true, true, "bind6: no v6 (bind4: no v4)", 2},
      {"udp6", "[::]:0", "8.8.8.8", true, true, "", 0},  // unspecified: not global unicast
      {"udp6", ":0", "2001:db8::1", true, false, "bind6: no v6", 2},
      {"udp6", "[2001:db8::5]:0", "8.8.8.8", true, false, "bind6: no v6", 2},
  };
  for (const auto& c : cases) {
    // One setter serves all rows, so its flags and counter are set again for each.
    setter->fail6 = c.fail6;
    setter->fail4 = c.fail4;
    setter->calls = 0;
    auto step = InterfaceControl(ifc, netip::AddrPortFrom(MustParseAddr(c.dest), 0), setter);
    // The fake setter ignores the descriptor, so -1 will do.
    auto s = step(context::Background(), c.network, c.address, -1);
    EXPECT_EQ(s ? std::string() : s.error().Text(), c.want) << c.network << " " << c.address;
    EXPECT_EQ(setter->calls, c.calls) << c.network << " " << c.address;
  }
}

// Five calls ask for a routing mark: the pinned dial, the listen and three marked dials. The count
// must still be one, so the warning is not repeated per call.
TEST(DialerBind, UnknownInterfaceAndRoutingMark) {
  asio::io_context ioc;
  std::optional<Result<net::ConnPtr>> r;
  std::optional<Result<net::PacketConnPtr>> lp;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        std::string bad_if = "no-such-if0";
        std::vector<Option> pinned = {WithInterface(bad_if), WithRoutingMark(5)};
        std::vector<Option> marked = {WithRoutingMark(7)};
        std::string target = "127.0.0.1:9";
        r = co_await DialContext(context::Background(), "tcp", target, testing::WithTestParts(pinned));
        // A loopback remote uses no interface even with one configured.
        std::string any = ":0";
        lp = co_await ListenPacket(context::Background(), "udp", any,
                                   netip::MustParseAddrPort(std::string("127.0.0.1:53")),
                                   testing::WithTestParts(pinned));
        // The results are dropped because nothing has to listen on the target port; these dials
        // matter only for the warning count.
        for (int i = 0; i < 3; ++i) {
          (void)co_await DialContext(context::Background(), "tcp", target,
                                    testing::WithTestParts(marked));
        }
      },
      asio::detached);
  // Returns once the coroutine is done, so both results are in place before they are read.
  ioc.run();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "interface not found");
  ASSERT_TRUE(lp);
  ASSERT_TRUE(*lp) << lp->error().Text();
  (void)(**lp)->Close();
  EXPECT_EQ(RoutingMarkWarnings(), 1);
}

TEST(DialerIP4P, SettingsConverterRewritesEachResolvedAddress) {
  Harness h;
  auto settings = std::make_shared<Settings>();
  std::vector<std::string> seen;
  settings->SetIP4PConverter([&seen](const netip::AddrPort& ap) {
    seen.push_back(ap.String());
    if (ap.addr() == MustParseAddr("2001::1f90:c000:201")) {
      return netip::MustParseAddrPort("192.0.2.1:8080");
    }
    return ap;
  });
  auto res = std::make_shared<FixedResolver>(std::vector<std::string>{"2001::1f90:c000:201"});
  auto [r, ms] = h.Run("tcp", "ip4p.example:443",
                       {WithResolver(res), WithSettings(settings),
                        WithNetDialer(h.Dialer({{"192.0.2.1:8080", {0, true}}}))});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(AddrOf(*r), "192.0.2.1:8080");
  // One entry: the converter ran once and saw the port as it was before the rewrite.
  EXPECT_EQ(seen, std::vector<std::string>{"[2001::1f90:c000:201]:443"});
}

TEST(DialerSocket, RealLoopbackDialBothFamilies) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which is read back for the target below.
  auto l4 = net::TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(l4);
  uint16_t port = (*l4)->AddrPort().port();
  std::optional<Result<net::ConnPtr>> r;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        std::vector<std::string> ips = {std::string("127.0.0.1")};
        // The resolver ignores the host it is asked for, so "localhost" needs no system lookup.
        auto res = std::make_shared<FixedResolver>(ips);
        std::vector<Option> opts = {WithResolver(res)};
        std::string target = "localhost:" + std::to_string(port);
        // The kernel completes the connect in the listener's backlog, so a single coroutine can
        // dial first and accept afterwards.
        r = co_await DialContext(context::Background(), "tcp", target, testing::WithTestParts(opts));
        auto acc = co_await (*l4)->Accept();
        (void)acc;
      },
      asio::detached);
  ioc.run();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  EXPECT_EQ((**r)->RemoteAddr()->String(), "127.0.0.1:" + std::to_string(port));
}

// Dials ip:port through the dialer and records "connected" or the error.
Task<void> DialRecording(uint16_t port, std::string ip, std::string* out) {
  // This runs as a spawned coroutine, so ip is a copy, while out must point to a string that
  // outlives the io_context run.
  std::vector<std::string> ips{ip};
  auto res = std::make_shared<FixedResolver>(ips);
  std::vector<Option> opts = {WithResolver(res)};
  std::string target = "helper.test:" + std::to_string(port);
  auto c = co_await DialContext(context::Background(), "tcp", target, testing::WithTestParts(opts));
  if (c) {
    *out = "connected";
  } else {
    *out = c.error().Text();
  }
}

// The helper service's port is refused on every address of this machine that reaches it, before
// any connection is made; other ports, and the port once nothing is refused, are dialed as usual.
TEST(DialerSocket, TheRefusedLocalPortIsNeverDialed) {
  asio::io_context ioc;
  auto l4 = net::TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"),
                                     orvane::clock::System());
  ASSERT_TRUE(l4);
  const uint16_t port = (*l4)->AddrPort().port();
  // Applies to dials that share no object with this call, so it has to be undone below. The checks
  // in between are EXPECTs: an ASSERT would return early and leave the port refused for later
  // tests.
  RefuseLocalPort(port);
  const char* rows[] = {"127.0.0.1", "0.0.0.0", "::ffff:127.0.0.1", "127.0.0.2", "::1", "::"};
  // Sized up front because the coroutines hold pointers to the elements, which growth would
  // invalidate.
  std::vector<std::string> outcomes(std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    runtime::Spawn(ioc.get_executor(), DialRecording(port, rows[i], &outcomes[i]), "refused dial");
  }
  ioc.run();
  // run() leaves the context stopped when it runs out of work. Without restart() the second run()
  // would return at once and the last dial would never start.
  ioc.restart();
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_NE(outcomes[i].find("connection to a protected local service refused"), std::string::npos)
        << rows[i] << ": " << outcomes[i];
  }
  // Nothing reached the listener.
  pollfd waiting{(*l4)->NativeHandle(), POLLIN, 0};
  // Nothing here calls Accept, so a connection that got through would still be queued and make the
  // listener readable. The zero timeout samples that state without waiting.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the refused port";
  // Zero lifts the refusal. The same address and port then connect, which shows that the setting
  // caused the refusals.
  RefuseLocalPort(0);
  std::string after;
  runtime::Spawn(ioc.get_executor(), DialRecording(port, "127.0.0.1", &after), "allowed dial");
  ioc.run();
  EXPECT_EQ(after, "connected");
}

// Sockets made by the dialer keep their deadlines on the dialer's clock: a read deadline one
// second away passes when the manual clock moves two seconds, not before.
TEST(DialerSocket, SocketDeadlinesFollowTheDialersClock) {
  asio::io_context ioc;
  auto clock = std::make_shared<ManualClock>();
  auto l4 = net::TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(l4);
  std::string target = "127.0.0.1:" + std::to_string((*l4)->AddrPort().port());
  // Empty while a read is still waiting. A failed dial or listen fills its slot too, so an empty
  // slot is not hiding such a failure once the coroutine has got that far.
  std::optional<std::string> tcp_read, udp_read;
  // Kept outside the coroutine so that the server end stays open. If it closed, the read would end
  // early and not wait for its deadline.
  net::ConnPtr accepted;
  runtime::Spawn(
      ioc.get_executor(),
      [&]() -> Task<void> {
        std::vector<Option> opts = {WithClock(clock)};
        auto c = co_await DialContext(context::Background(), "tcp", target, testing::WithTestParts(opts));
        if (!c) {
          tcp_read = "dial: " + c.error().Text();
          co_return;
        }
        auto acc = co_await (*l4)->Accept();
        if (acc) accepted = *acc;
        (void)(*c)->SetReadDeadline(clock->Now() + 1s);
        std::array<uint8_t, 16> b;
        auto r = co_await (*c)->Read(b);
        tcp_read = r ? std::string("read returned") : r.error().Text();
      },
      "dialer clock test");
  runtime::Spawn(
      ioc.get_executor(),
      [&]() -> Task<void> {
        std::vector<Option> opts = {WithClock(clock)};
        auto pc = co_await ListenPacket(context::Background(), "udp", "127.0.0.1:0",
                                        netip::MustParseAddrPort("127.0.0.1:9"),
                                        testing::WithTestParts(opts));
        if (!pc) {
          udp_read = "listen: " + pc.error().Text();
          co_return;
        }
        (void)(*pc)->SetReadDeadline(clock->Now() + 1s);
        std::array<uint8_t, 16> b;
        auto r = co_await (*pc)->ReadFrom(b);
        udp_read = r ? std::string("read returned") : r.error().Text();
      },
      "dialer clock test");
  // Real time passes (the connect, the accept) but the manual clock stands still.
  for (int i = 0; i < 200 && !accepted; ++i) ioc.run_for(10ms);
  ASSERT_TRUE(accepted);
  // accepted says nothing about the UDP side, so this gives it time to reach its read. Its
  // deadline must be set before the clock moves, or it would count from the later time.
  ioc.run_for(50ms);
  EXPECT_FALSE(tcp_read) << *tcp_read;
  EXPECT_FALSE(udp_read) << *udp_read;
  // Passes both one-second deadlines in a single step.
  clock->Advance(2s);
  // The io_context has to run for the timeouts to be delivered; 200 rounds of 10 ms bound the wait
  // at about two real seconds.
  for (int i = 0; i < 200 && !(tcp_read && udp_read); ++i) ioc.run_for(10ms);
  ASSERT_TRUE(tcp_read && udp_read);
  EXPECT_NE(tcp_read->find("i/o timeout"), std::string::npos) << *tcp_read;
  EXPECT_NE(udp_read->find("i/o timeout"), std::string::npos) << *udp_read;
}

}  // namespace
}  // namespace orvane::component::dialer
