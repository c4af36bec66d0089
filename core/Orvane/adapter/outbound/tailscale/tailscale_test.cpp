/*
 * Runs the tailscale outbound against a scripted node and library, so nothing here needs a network
 * or a control server. A test builds the outbound, which makes its node through the fake library,
 * then queues backend states on the node's notification bus and awaits dials inside RunCo. The
 * outbound's start and its watch task consume those states, and the test compares the returned
 * error texts with what the node recorded. A node's script must be set on the library before the
 * outbound is built, because the library applies it while making the node. Tests about deadlines
 * replace the system clock with a manual one.
 */
#include "adapter/outbound/tailscale/tailscale.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/tailscale/tailscale_testing.h"
#include "adapter/parser.h"
#include "adapter/adapter_testing.h"
#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "constant/adapter_type.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace orvane::adapter::outbound {
namespace {

namespace asio = boost::asio;
using net::nettest::RunCo;
using net::nettest::Settle;
using testing::FakeTailscaleLibrary;
using testing::FakeTailscaleNode;
using State = TailscaleBackendState;

// Relative state directories are resolved against this path, and the expected path errors are
// built from it.
constexpr const char* kHome = "/home/u/.config/velora";

// The record allows two roots, kHome and /srv/velora, so a state directory outside both is
// refused. With the default null registry a test has nowhere to look up the DNS transport; tests
// that do so pass their own.
std::shared_ptr<Environment> Env(clock::ClockPtr c = clock::System(),
                                 std::shared_ptr<dns::TailscaleRegistry> reg = nullptr) {
  auto env = outbound::testing::TestEnvironment(std::move(c));
  env->paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), kHome, false,
                                                        std::vector<std::string>{"/srv/velora"});
  env->tailscale_dns = std::move(reg);
  return env;
}

TailscaleOption Opt(std::string name = "ts") {
  TailscaleOption o;
  o.name = std::move(name);
  return o;
}

// Returns null after recording a failure when the outbound cannot be built, so a caller that goes
// on to use it should stop on null first.
std::shared_ptr<Tailscale> Make(FakeTailscaleLibrary& lib, TailscaleOption o,
                                std::shared_ptr<Environment> env = Env()) {
  auto t = NewTailscale(std::move(o), std::move(env), lib.Library());
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : nullptr;
}

// Success becomes the empty text, which lets one comparison against a row's wanted text cover both
// success and a particular failure.
std::string Text(const Status& s) { return s ? "" : s.error().Text(); }

// The state directory's name, the refused ones, the base record, and what the node is made with;
// construction starts nothing.
TEST(TailscaleOutbound, ConstructionNamesTheStateDirectoryAndStartsNothing) {
  // A row with a non-empty error must be refused, and its want_dir and want_addr are not read.
  struct Row {
    std::string state_dir, control_url;
    // An empty state-dir becomes kHome plus "/tailscale", and "nodes/a" becomes kHome plus
    // "/nodes/a". The path is cleaned before it is checked: "../outside" turns into
    // /home/u/.config/outside, which lies under neither root. want_addr is the control URL, or the
    // word "tailscale" when there is none.
    std::string want_dir, want_addr, error;
  } rows[] = {
      {"", "", std::string(kHome) + "/tailscale", "tailscale", ""},
      {"nodes/a", "https://control.test", std::string(kHome) + "/nodes/a", "https://control.test", ""},
      {"/srv/velora/ts", "", "/srv/velora/ts", "tailscale", ""},
      {"/var/lib/ts", "", "", "",
       "path is not subpath of home directory or SAFE_PATHS: /var/lib/ts \n allowed paths: [" + std::string(kHome) +
           " /srv/velora]"},
      {"../outside", "", "", "",
       "path is not subpath of home directory or SAFE_PATHS: /home/u/.config/outside \n allowed paths: [" +
           std::string(kHome) + " /srv/velora]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.state_dir);
    FakeTailscaleLibrary lib;
    TailscaleOption o = Opt();
    o.state_dir = r.state_dir;
    o.control_url = r.control_url;
    o.hostname = "desk";
    o.auth_key = "tskey-1";
    o.ephemeral = true;
    o.udp = true;
    o.basic.tfo = true;
    auto t = NewTailscale(o, Env(), lib.Library());
    if (!r.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), r.error);
      // The path is checked before the library is asked for a node, so a refused option leaves no
      // node behind.
      EXPECT_EQ(lib.Last(), nullptr);
      // Without a node library the options are still checked first.
      auto none = NewTailscale(o, Env(), nullptr);
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error().Text(), r.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ((*t)->Option().state_dir, r.want_dir);
    EXPECT_EQ((*t)->Addr(), r.want_addr);
    EXPECT_EQ((*t)->Type(), constant::AdapterType::kTailscale);
    EXPECT_TRUE((*t)->SupportUDP());
    EXPECT_FALSE((*t)->SupportUOT());
    EXPECT_EQ((*t)->DnsTransport()->Address(), "tailscale://ts");
    auto node = lib.Last();
    ASSERT_NE(node, nullptr);
    // The node gets the resolved directory, not the text of the option.
    EXPECT_EQ(node->config.dir, r.want_dir);
    EXPECT_EQ(node->config.hostname, "desk");
    EXPECT_EQ(node->config.auth_key, "tskey-1");
    // The control URL is passed on as written, so it stays empty in the rows where Addr() falls
    // back to "tailscale".
    EXPECT_EQ(node->config.control_url, r.control_url);
    EXPECT_TRUE(node->config.ephemeral);
    EXPECT_EQ(node->starts.load(), 0);
    EXPECT_FALSE((*t)->ServerStarted());

    // The same options were accepted just above, so this failure can only come from the absent
    // library.
    auto none = NewTailscale(o, Env(), nullptr);
    ASSERT_FALSE(none);
    EXPECT_TRUE(Is(none.error(), ErrTailscaleNodeNotAvailable()));
  }
}

// Checks the two pure functions that split the exit-node options between the start's edit and the
// later edit made once the node runs.
TEST(TailscaleOutbound, PreferenceEditAndNamedExitNode) {
  struct Row {
    // An unset option and an explicit false differ: nullopt adds nothing to the edit, while false
    // sets the "_set" flag and leaves the value false. A want of nullopt means that the start
    // sends no edit at all.
    std::optional<bool> accept_routes;
    std::string exit_node;
    std::optional<bool> lan;
    bool named;
    std::optional<TailscaleMaskedPrefs> want;
  };
  // Applies the row's changes to a default edit, so a row names just the fields that differ from
  // the defaults.
  auto prefs = [](auto set) {
    TailscaleMaskedPrefs p;
    set(p);
    return std::optional<TailscaleMaskedPrefs>(p);
  };
  const Row rows[] = {
      {std::nullopt, "", std::nullopt, false, std::nullopt},
      {false, "", std::nullopt, false, prefs([](auto& p) { p.accept_routes_set = true; })},
      {true, "", std::nullopt, false, prefs([](auto& p) { p.accept_routes = p.accept_routes_set = true; })},
      {std::nullopt, "auto:any", std::nullopt, false, prefs([](auto& p) {
         // The "auto:" prefix is cut off, so "auto:any" is sent as "any".
         p.auto_exit_node = "any";
         p.auto_exit_node_set = true;
       })},
      {std::nullopt, "auto:any", true, false, prefs([](auto& p) {
         p.auto_exit_node = "any";
         p.auto_exit_node_set = true;
         // An automatic expression is sent with the start's edit and LAN access goes along with
         // it, unlike the named rows below, where the same option leaves no trace in this edit.
         p.exit_node_allow_lan_access = p.exit_node_allow_lan_access_set = true;
       })},
      {std::nullopt, "", false, false, prefs([](auto& p) { p.exit_node_allow_lan_access_set = true; })},
      // A named exit node takes LAN access with it, once the node runs.
      {std::nullopt, "exit-box", true, true, std::nullopt},
      {true, "100.64.0.7", true, true, prefs([](auto& p) { p.accept_routes = p.accept_routes_set = true; })},
      {std::nullopt, "auto:", true, true, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exit_node);
    TailscaleOption o = Opt();
    o.accept_routes = r.accept_routes;
    o.exit_node = r.exit_node;
    o.exit_node_allow_lan_access = r.lan;
    EXPECT_EQ(TailscaleExitNodeNeedsStatus(o), r.named);
    EXPECT_EQ(BuildTailscaleMaskedPrefs(o), r.want);
  }
}

// The library's version text is trimmed and given the engine's suffix, so " 1.102.2\n" is reported
// as "1.102.2-orvane-1.10.0".
TEST(TailscaleOutbound, LibraryReportsItsVersionAndKeepsItsLogs) {
  EXPECT_EQ(TailscaleReportedVersion(" 1.102.2\n"), "1.102.2-orvane-1.10.0");
  FakeTailscaleLibrary lib;
  Registry r;
  // Registering alone hands the library its reported version and turns log upload off; no outbound
  // has to be built for it.
  RegisterTailscale(r, lib.Library());
  EXPECT_EQ(lib.reported_version, "1.102.2-orvane-1.10.0");
  EXPECT_EQ(lib.log_upload_disabled, "true");
}

// Every row of the start and readiness: the start's result, the edits sent, and what the dials
// that wait for readiness get.
TEST(TailscaleOutbound, StartAndReadinessTransitions) {
  // An empty opt or script function leaves the defaults in place. want_edits counts the edits
  // sent, refused ones included, and want_started is false just where the node's own start fails.
  struct Row {
    std::string name;
    std::function<void(TailscaleOption&)> opt;
    std::function<void(FakeTailscaleNode&)> script;
    std::vector<TailscaleNotify> bus;
    std::string want;  // of every dial
    size_t want_edits;
    bool want_started;
  };
  const Error bus_down = Error::New("bus went away");
  // In the first row the notification without a state and the one with kNoState are both passed
  // over, and kNeedsLogin ends the wait with success: readiness needs a reported state, not a
  // running node. A bus error counts against the dials only when it comes before such a state.
  const std::vector<Row> rows = {
      {"first state other than none", {}, {}, {{Error(), std::nullopt}, {Error(), State::kNoState}, {Error(), State::kNeedsLogin}}, "", 0, true},
      {"node start fails", {}, [](auto& n) { n.start_result = Fail("no control server"); }, {}, "no control server", 0, false},
      {"edit fails", [](auto& o) { o.accept_routes = true; }, [](auto& n) { n.edit_result = Fail("prefs refused"); },
       {{Error(), State::kRunning}}, "prefs refused", 1, true},
      {"bus cannot be watched", {}, [bus_down](auto& n) { n.watch_error = bus_down; }, {}, "bus went away", 0, true},
      {"bus fails before a state", {}, {}, {{Error(), State::kNoState}, {bus_down, std::nullopt}, {Error(), State::kRunning}},
       "bus went away", 0, true},
      {"bus fails after the first state", {}, {}, {{Error(), State::kStarting}, {bus_down, std::nullopt}}, "", 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeTailscaleLibrary lib;
    lib.script = r.script;
    TailscaleOption o = Opt();
    if (r.opt) r.opt(o);
    auto t = Make(lib, o);
    ASSERT_NE(t, nullptr);
    auto node = lib.Last();
    // The bus keeps these until the watch reads them in order, so the whole script can be queued
    // before the first dial starts the node.
    for (const auto& n : r.bus) node->Notify(n);
    RunCo([&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) {  // a failed start is never retried
        auto s = co_await t->EnsureStarted(context::Background());
        EXPECT_EQ(Text(s), r.want) << "dial " << i;
      }
    });
    EXPECT_EQ(node->starts.load() >= 1, true);
    EXPECT_EQ(node->Edits().size(), r.want_edits);
    EXPECT_EQ(t->ServerStarted(), r.want_started);
    EXPECT_TRUE(t->Close());
    // Close reaches the node only if its start succeeded. A refused edit comes after that point,
    // so the "edit fails" row still expects one close.
    EXPECT_EQ(node->closes.load(), r.want_started ? 1 : 0);
  }
}

// Exit nodes: an "auto:" expression goes with the start's edit; a named one is set by the watch
// once the node runs, with LAN access, after the dials have passed readiness; a failure to set it
// is a warning and dials go on.
TEST(TailscaleOutbound, ExitNodeRules) {
  // want is the full list of edits in the order sent, and an empty warning means that none is
  // expected.
  struct Row {
    std::string exit_node;
    std::vector<TailscaleMaskedPrefs> want;
    std::string warning;
  };
  TailscaleMaskedPrefs auto_edit;
  auto_edit.auto_exit_node = "tag:exit";
  auto_edit.auto_exit_node_set = true;
  auto_edit.exit_node_allow_lan_access_set = true;
  TailscaleMaskedPrefs by_name;
  // The fake's status lists the peer "exit-box" under the id "nXit", so naming the host must yield
  // that id, while naming an address must yield the address with the id left empty.
  by_name.exit_node_id = "nXit";
  by_name.exit_node_ip_set = by_name.exit_node_allow_lan_access_set = true;
  TailscaleMaskedPrefs by_ip = by_name;
  by_ip.exit_node_id.clear();
  by_ip.exit_node_ip = netip::MustParseAddr("100.64.0.7");
  const Row rows[] = {
      {"auto:tag:exit", {auto_edit}, ""},
      {"exit-box", {by_name}, ""},
      {"100.64.0.7", {by_ip}, ""},
      {"auto:", {}, "[Tailscale](ts) set exit node failed: invalid value \"auto:\" for exit node"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exit_node);
    FakeTailscaleLibrary lib;
    TailscaleOption o = Opt();
    o.exit_node = r.exit_node;
    // An explicit false makes LAN access appear in each expected edit as a set flag with a false
    // value.
    o.exit_node_allow_lan_access = false;
    auto t = Make(lib, o);
    ASSERT_NE(t, nullptr);
    auto node = lib.Last();
    // The subscription comes before the states are fed, so a warning logged by the watch task
    // cannot slip past the test.
    auto logs = log::Subscribe();
    node->State(State::kStarting);
    RunCo([&]() -> Task<void> {
      auto s = co_await t->EnsureStarted(context::Background());
      EXPECT_TRUE(s) << Text(s);
      // Gives the watch task a chance to run, so that an exit node set too early would show up in
      // the count below.
      co_await Settle();
      // Ready, and no named exit node set before the node runs.
      EXPECT_EQ(node->Edits().size(), r.exit_node.starts_with("auto:t") ? 1u : 0u);
      node->State(State::kRunning);
      co_await Settle();
      // Comparing the whole list also shows that the running state adds no second edit for
      // "auto:tag:exit", and that "auto:", which the fake cannot resolve, sends none.
      EXPECT_EQ(node->Edits(), r.want);
      s = co_await t->EnsureStarted(context::Background());
      EXPECT_TRUE(s) << Text(s);
    });
    // The marker is logged last, so reaching it means that earlier entries have been read and the
    // loop need not sit out its 20 seconds.
    log::Warnln("%s", "tailscale-test-marker");
    bool warned = false;
    for (;;) {
      auto e = logs->ReceiveFor(std::chrono::seconds(20));
      if (!e || e->payload == "tailscale-test-marker") break;
      warned |= e->payload == r.warning;
    }
    log::UnSubscribe(logs);
    EXPECT_EQ(warned, !r.warning.empty());
    (void)t->Close();
  }
}

// Dials wait for readiness and for the node to run, each within its own context, and end at
// their own deadlines while the start goes on; the start's edit ends at its 30 seconds.
TEST(TailscaleOutbound, WaitingDialEndsAtItsDeadline) {
  // One manual clock drives both the outbound's environment and the dial contexts, so time moves
  // only through Advance.
  auto clock = std::make_shared<clock::ManualClock>();
  FakeTailscaleLibrary lib;
  auto t = Make(lib, Opt(), Env(clock));
  ASSERT_NE(t, nullptr);
  auto node = lib.Last();
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Deadlines derived from root follow the manual clock instead of the system's.
    auto root = context::WithClock(context::Background(), clock);
    constant::Metadata m;
    m.dst_ip = netip::MustParseAddr("100.64.0.2");
    m.dst_port = 80;
    std::optional<std::string> first, second;
    auto dial = [&](std::optional<std::string>& out) -> Task<void> {
      // The five seconds count from the moment the dial runs: the first dial spans 0 to 5 s on the
      // clock, the second 5 to 10 s.
      auto [ctx, cancel] = context::WithTimeout(root, std::chrono::seconds(5));
      auto c = co_await t->DialContext(ctx, m);
      out = c ? "" : c.error().Text();
      cancel();
    };
    runtime::Spawn(ex, dial(first), "test task");
    // The dial has to take its deadline before the clock moves; otherwise its five seconds would
    // start from the later time.
    co_await Settle();
    clock->Advance(std::chrono::seconds(4));
    co_await Settle();
    EXPECT_FALSE(first.has_value());
    clock->Advance(std::chrono::seconds(1));
    co_await Settle();
    EXPECT_EQ(first, "context deadline exceeded");

    // Ready now, but the node does not run yet: the stack wait ends at the deadline too.
    node->State(State::kNeedsLogin);
    runtime::Spawn(ex, dial(second), "test task");
    co_await Settle();
    // Readiness passes at once here, so the second dial must be waiting for the node's stack.
    EXPECT_TRUE(co_await t->EnsureStarted(root));
    clock->Advance(std::chrono::seconds(5));
    co_await Settle();
    EXPECT_EQ(second, "context deadline exceeded");
    // Neither expired dial got as far as opening a connection.
    EXPECT_TRUE(node->Dials().empty());

    // The two expired dials did the outbound no harm: the next one goes through on the same start.
    node->SetRunning();
    auto c = co_await t->DialContext(root, m);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  });
  (void)t->Close();

  // The start's edit that does not answer ends at 30 s; the error stays.
  FakeTailscaleLibrary slow;
  slow.script = [](auto& n) { n.edit_hangs = true; };
  TailscaleOption o = Opt();
  // Even false produces a preference edit, which gives the start something to hang on.
  o.accept_routes = false;
  auto u = Make(slow, o, Env(clock));
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::string> got;
    auto wait = [&]() -> Task<void> {
      // The caller sets no deadline of its own, so the wait can end only by kTailscalePrefsLimit:
      // still pending at 29 s, over at 30 s.
      auto s = co_await u->EnsureStarted(context::Background());
      got = Text(s);
    };
    runtime::Spawn(ex, wait(), "test task");
    co_await Settle();
    clock->Advance(std::chrono::seconds(29));
    co_await Settle();
    EXPECT_FALSE(got.has_value());
    clock->Advance(std::chrono::seconds(1));
    co_await Settle();
    EXPECT_EQ(got, "context deadline exceeded");
    // The clock does not move again, so this answer is the stored result of the first start and
    // not a second attempt of 30 seconds.
    EXPECT_EQ(Text(co_await u->EnsureStarted(context::Background())), "context deadline exceeded");
  });
  (void)u->Close();
}

// Closes the outbound at three points of its life, since the error for later dials and the duty to
// close the node depend on how far the start had come.
TEST(TailscaleOutbound, CloseIsFinalAndIdempotent) {
  auto registry = std::make_shared<dns::TailscaleRegistry>();
  constant::Metadata m;
  m.dst_ip = netip::MustParseAddr("100.64.0.2");
  m.dst_port = 80;
  {
    SCOPED_TRACE("before any dial");
    FakeTailscaleLibrary lib;
    auto t = Make(lib, Opt(), Env(clock::System(), registry));
    // The transport is registered by construction, before any start.
    EXPECT_NE(registry->Find("ts"), nullptr);
    EXPECT_TRUE(t->Close());
    EXPECT_TRUE(t->Close());
    EXPECT_EQ(registry->Find("ts"), nullptr);
    RunCo([&]() -> Task<void> {
      auto c = co_await t->DialContext(context::Background(), m);
      EXPECT_EQ(c ? "" : c.error().Text(), "tailscale outbound closed");
      auto p = co_await t->ListenPacketContext(context::Background(), m);
      EXPECT_EQ(p ? "" : p.error().Text(), "tailscale outbound closed");
    });
    EXPECT_EQ(lib.Last()->starts.load(), 0);
    // A node that was never started is not closed either.
    EXPECT_EQ(lib.Last()->closes.load(), 0);
  }
  {
    SCOPED_TRACE("after the start");
    FakeTailscaleLibrary lib;
    // The node's close error must reach the first caller of Close; the second call returns success
    // without touching the node again.
    lib.script = [](auto& n) { n.close_result = Fail("node close failed"); };
    TailscaleOption o = Opt();
    // A named exit node keeps the watch alive after readiness, so Close has a waiting watch to
    // end.
    o.exit_node = "exit-box";
    auto t = Make(lib, o, Env(clock::System(), registry));
    auto node = lib.Last();
    node->State(State::kStarting);
    RunCo([&]() -> Task<void> {
      // Ready; the watch waits on for the node to run.
      EXPECT_TRUE(co_await t->EnsureStarted(context::Background()));
      EXPECT_EQ(Text(t->Close()), "node close failed");
      EXPECT_TRUE(t->Close());
      EXPECT_EQ(node->closes.load(), 1);
      // A running state after Close sets no exit node.
      node->State(State::kRunning);
      co_await Settle();
      auto c = co_await t->DialContext(context::Background(), m);
      // The start had already succeeded, so the dial fails with the error of the ended lifetime
      // rather than the text a never-started outbound gives.
      EXPECT_EQ(c ? "" : c.error().Text(), "context canceled");
    });
    EXPECT_TRUE(node->Edits().empty());
    // The watch stopped before it even read the status, which is its first step towards setting a
    // named exit node.
    EXPECT_EQ(node->status_reads.load(), 0);
  }
  {
    SCOPED_TRACE("while the start runs");
    FakeTailscaleLibrary lib;
    auto gate = std::make_shared<async::Latch>(1);
    lib.script = [gate](auto& n) { n.start_gate = gate; };
    auto t = Make(lib, Opt(), Env(clock::System(), registry));
    auto node = lib.Last();
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<std::string> got;
      auto wait = [&]() -> Task<void> { got = Text(co_await t->EnsureStarted(context::Background())); };
      runtime::Spawn(ex, wait(), "test task");
      // Lets the start reach the gate, so that Close really arrives in the middle of it.
      co_await Settle();
      EXPECT_TRUE(t->Close());
      EXPECT_EQ(node->closes.load(), 0);  // the start closes it when it ends
      gate->CountDown();
      co_await Settle();
      // The node's own start succeeds once the gate opens, yet the waiting dial still gets the
      // error of the lifetime that Close ended.
      EXPECT_EQ(got, "context canceled");
    });
    EXPECT_EQ(node->closes.load(), 1);
    EXPECT_TRUE(t->Close());
    EXPECT_EQ(node->closes.load(), 1);
    // A start overtaken by Close must not go on to watch the bus.
    EXPECT_EQ(node->watches.load(), 0);
  }
}

// The DNS transport under "tailscale://NAME" name servers, the dials from the node's own address
// of the destination's family, and UDP names resolved through the node's DNS.
TEST(TailscaleOutbound, DnsTransportDialsAndUdp) {
  auto registry = std::make_shared<dns::TailscaleRegistry>();
  FakeTailscaleLibrary lib;
  auto t = Make(lib, Opt(), Env(clock::System(), registry));
  auto node = lib.Last();
  // A dial needs both of these lines: the state satisfies readiness, and SetRunning lets the fake
  // hand out its stack.
  node->State(State::kRunning);
  node->SetRunning();
  auto cenv = std::make_shared<dns::ClientEnv>();
  cenv->tailscale = registry;
  cenv->clock = clock::System();
  // The client finds the transport by the name "ts" through the registry in cenv, not through a
  // pointer to the outbound.
  auto clients = dns::Transform({{"tailscale", "ts"}}, nullptr, cenv);
  ASSERT_EQ(clients.size(), 1u);
  RunCo([&]() -> Task<void> {
    const auto bg = context::Background();
    dns::Msg none;
    auto r = co_await clients[0]->ExchangeContext(bg, none);
    EXPECT_EQ(r ? "" : r.error().Text(), "should have one question at least");
    dns::Msg odd;
    odd.SetQuestion("peer.ts.", 65280);
    r = co_await clients[0]->ExchangeContext(bg, odd);
    EXPECT_EQ(r ? "" : r.error().Text(), "unsupported query type: 65280");
    dns::Msg q;
    q.SetQuestion("peer.ts.", dns::kTypeA);
    // The fake answers with id 0, so reading 4711 back proves that the transport restores the
    // query's id.
    q.header.id = 4711;
    r = co_await clients[0]->ExchangeContext(bg, q);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->header.id, 4711);
    CO_ASSERT(r->answers.size() == 1u);

    struct DialRow {
      std::string host, ip;
      uint16_t port;
      std::string local, remote;
    } dials[] = {
        {"", "100.64.0.2", 80, "100.64.0.1:0", "100.64.0.2:80"},
        {"", "fd7a:115c:a1e0::2", 443, "[fd7a:115c:a1e0::1]:0", "[fd7a:115c:a1e0::2]:443"},
        {"peer.ts", "", 22, "100.64.0.1:0", "100.64.0.9:22"},
    };
    for (const auto& d : dials) {
      constant::Metadata m;
      m.host = d.host;
      if (!d.ip.empty()) m.dst_ip = netip::MustParseAddr(d.ip);
      m.dst_port = d.port;
      auto c = co_await t->DialContext(bg, m);
      EXPECT_TRUE(c) << (c ? "" : c.error().Text());
      auto got = node->Dials();
      CO_ASSERT(!got.empty());
      EXPECT_EQ(got.back().first.String(), d.local);
      EXPECT_EQ(got.back().second.String(), d.remote);
    }

    // UDP: a host name wins over an address already set; no socket and no error is an error.
    constant::Metadata u;
    // peer.ts has only an IPv4 answer while dst_ip is IPv6, so the family of the recorded listen
    // tells which of the two was used.
    u.host = "peer.ts";
    u.dst_ip = netip::MustParseAddr("fd7a:115c:a1e0::5");
    u.dst_port = 53;
    auto p = co_await t->ListenPacketContext(bg, u);
    EXPECT_EQ(p ? "" : p.error().Text(), "packetConn is nil");
    // ListenPacketContext takes the metadata as const, so dst_ip is still the IPv6 address and now
    // decides the family.
    u.host.clear();
    p = co_await t->ListenPacketContext(bg, u);
    EXPECT_EQ(node->Listens(), (std::vector<std::string>{"udp 100.64.0.1:0", "udp [fd7a:115c:a1e0::1]:0"}));
    constant::Metadata unknown;
    // The fake gives no addresses for names that do not begin with "peer.", so the lookup ends
    // without a result.
    unknown.host = "nowhere.ts";
    auto res = co_await t->ResolveUDP(bg, unknown);
    EXPECT_FALSE(res);
    EXPECT_TRUE(!res && res.error().Text().starts_with("can't resolve ip: ")) << Text(res);
  });
  // The dial and the UDP name asked the node's DNS (both families: its resolver takes IPv6).
  auto asked = node->Asked();
  // Looks for each question anywhere in the list, because neither order nor repetition is fixed.
  for (const char* q : {"peer.ts. A", "peer.ts. AAAA", "nowhere.ts. A", "nowhere.ts. AAAA"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), q), asked.end()) << q;
  (void)t->Close();
  // This client was made before Close, so its failure shows that the transport is looked up again
  // for each exchange.
  RunCo([&]() -> Task<void> {
    dns::Msg q;
    q.SetQuestion("peer.ts.", dns::kTypeA);
    auto r = co_await clients[0]->ExchangeContext(context::Background(), q);
    EXPECT_EQ(r ? "" : r.error().Text(), "proxy \"ts\" does not provide Tailscale DNS");
  });
}

// Many dials on several threads race the start and Close: one start, the node closed at most
// once and only when started, every dial either through or ended by the close.
TEST(TailscaleOutbound, DialsRacingTheStartAndClose) {
  for (int round = 0; round < 20; ++round) {
    FakeTailscaleLibrary lib;
    auto t = Make(lib, Opt());
    auto node = lib.Last();
    node->SetRunning();
    // Four single-threaded loops, as the engine's workers are.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // The guards keep run() from returning on a loop that has nothing ready while its dials wait
    // for work done on another loop.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (int i = 0; i < 4; ++i) {
      loops.push_back(std::make_unique<asio::io_context>());
      guards.push_back(asio::make_work_guard(*loops.back()));
    }
    std::atomic<int> ok{0}, ended{0}, other{0};
    auto dial = [&]() -> Task<void> {
      auto s = co_await t->EnsureStarted(context::Background());
      const std::string e = Text(s);
      if (e.empty()) ++ok;
      else if (e == "context canceled" || e == "tailscale outbound closed") ++ended;
      else ++other;
    };
    // Four dials go to each loop, queued before the threads run so that they start close together.
    for (int i = 0; i < 16; ++i) runtime::Spawn(loops[i % 4]->get_executor(), dial(), "test task");
    std::vector<std::thread> threads;
    for (auto& l : loops) threads.emplace_back([&l] { l->run(); });
    // Even rounds never report a state, so their dials can end only by the close; in odd rounds
    // the state and the close compete.
    if (round % 2) node->State(State::kStarting);
    // Moves the close through the start, from no delay in round 0 to 950 microseconds in round 19.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    (void)t->Close();
    // Without the guards each run() returns once its work is done; joining while they were still
    // held would hang.
    guards.clear();
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok + ended, 16);
    EXPECT_EQ(other.load(), 0);
    EXPECT_LE(node->watches.load(), 1);
    // Read after the joins, when a start that Close overtook has finished and has closed its own
    // node.
    EXPECT_EQ(node->closes.load(), t->ServerStarted() ? 1 : 0);
    EXPECT_TRUE(t->Close());
    EXPECT_LE(node->closes.load(), 1);
  }
}

// Stale applies: an older outbound of the same name closed late, or a newer one built only for a
// check and dropped, leave the live outbound's transport in place, however the threads interleave.
TEST(TailscaleOutbound, StaleOutboundsLeaveTheLiveTransport) {
  auto registry = std::make_shared<dns::TailscaleRegistry>();
  FakeTailscaleLibrary lib;
  auto live = Make(lib, Opt(), Env(clock::System(), registry));
  for (int round = 0; round < 50; ++round) {
    auto old = live;
    std::shared_ptr<Tailscale> next, checked;
    std::thread a([&] { next = Make(lib, Opt(), Env(clock::System(), registry)); });
    // Builds and drops an outbound of the same name while next is being built, so it may register
    // before or after next. In either order, its destruction must leave next's transport as the
    // one found.
    std::thread b([&] {
      auto c = Make(lib, Opt(), Env(clock::System(), registry));
      c.reset();  // dropped without Close
    });
    // next has to be registered before the old outbound closes, as when a new profile replaces a
    // running one; the check-only outbound may still be coming or going.
    a.join();
    std::thread c([&] { (void)old->Close(); });
    b.join();
    c.join();
    live = next;
    EXPECT_EQ(registry->Find("ts"), live->DnsTransport()) << "round " << round;
  }
  (void)live->Close();
  // Nothing from the 50 rounds may linger under the name once the last live outbound is closed.
  EXPECT_EQ(registry->Find("ts"), nullptr);
}

// The parser's kind: option errors first, then the missing node by name.
TEST(TailscaleOutbound, ParserChecksOptionsBeforeRefusingTheNode) {
  // The rows fail one stage later each time: a missing field, a wrong type, a refused path, and
  // finally valid options that lack only the node.
  struct Row {
    std::string map, want;
  } rows[] = {
      {R"({"type":"tailscale"})", "'' has unset fields: name"},
      {R"({"type":"tailscale","name":"t","udp":"maybe"})",
       "'udp' expected type 'bool', got unconvertible type 'string'"},
      {R"({"type":"tailscale","name":"t","state-dir":"/var/lib/ts"})",
       "path is not subpath of home directory or SAFE_PATHS: /var/lib/ts \n allowed paths: [" + std::string(kHome) +
           " /srv/velora]"},
      {R"({"type":"tailscale","name":"t","state-dir":"ts","exit-node":"auto:any","accept-routes":true})",
       "proxy type tailscale: the Tailscale node is not available in this build"},
  };
  ParseEnv env = adapter::testing::TestParseEnv();
  // Uses the same roots as the other tests, so the refused path gives the same text through the
  // parser.
  env.outbound = Env();
  for (const auto& r : rows) {
    auto p = ParseProxy(boost::json::parse(r.map).as_object(), env);
    ASSERT_FALSE(p) << r.map;
    EXPECT_EQ(p.error().Text(), r.want) << r.map;
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
