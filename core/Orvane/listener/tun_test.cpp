// The registry's TUN slot and the named "tun" inbound, with a recording TUN factory and with the
// factory that has no engine parts to run an adapter with (tun::New, which refuses).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "listener/listener.h"
#include "listener/listener_testing.h"
#include "listener/tun/tun_testing.h"
#include "log/log_testing.h"

namespace orvane::listener {
namespace {

using Journal = std::vector<std::string>;

struct TunFixture {
  runtime::WorkerPool workers{1};
  std::shared_ptr<testing::RecordingTunnel> tunnel = std::make_shared<testing::RecordingTunnel>();
  testing::RecordingTun tun;
  std::unique_ptr<Registry> registry;
  explicit TunFixture(bool recording = true)
      : registry(std::make_unique<Registry>(workers, clock::System(),
                                            std::make_shared<adapter::inbound::Settings>(),
                                            auth::NewStore(),
                                            recording ? tun.Factory() : tun::Factory(),
                                            nullptr, nullptr,
                                            std::make_shared<component::ca::TrustStore>())) {}
  ~TunFixture() {
    registry.reset();
    workers.Stop();
  }
};

config::Tun Enabled(std::vector<std::string> hijack) {
  config::Tun t;
  t.enable = true;
  t.dns_hijack = std::move(hijack);
  return t;
}

// A loopback port the kernel just handed out; taken again meanwhile only by chance (callers retry).
int EphemeralPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One record walked through the slot: the sorted record starts; a reordered sorted list only
// reloads; a change of an unsorted list replaces the adapter; disabling closes it. What the
// engine reports is the running adapter's own copy, else the last settings.
TEST(TunSlot, ReloadsOnEqualSettingsAndReplacesOnAnyDifference) {
  TunFixture f;
  log::testing::LogRecorder rec;

  config::Tun off;
  off.device = "kept";
  f.registry->ReCreateTun(off, f.tunnel);
  EXPECT_TRUE(f.tun.Journal().empty()) << "a disabled record starts nothing";
  EXPECT_EQ(f.registry->LastTunConfig().device, "kept");

  auto first = Enabled({"udp://10.0.0.2:53", "10.0.0.1:53"});
  first.loopback_address = {netip::MustParseAddr("10.7.0.2"), netip::MustParseAddr("10.7.0.1")};
  f.registry->ReCreateTun(first, f.tunnel);
  ASSERT_EQ(f.tun.Journal(), (Journal{"new 1"}));
  const auto start = f.tun.Starts()[0];
  EXPECT_EQ(start.options.dns_hijack,
            (std::vector<std::string>{"10.0.0.1:53", "udp://10.0.0.2:53"}))
      << "the record is sorted before it starts";
  EXPECT_EQ(start.options.loopback_address, first.loopback_address) << "loopback keeps its order";
  EXPECT_EQ(start.in_name, "") << "the slot's adapter gets no additions";
  EXPECT_TRUE(rec.WaitFor("[TUN] Tun adapter listening at: double-1"));
  EXPECT_EQ(f.registry->GetTunConf().device, "tun-double-1") << "the running copy is reported";
  EXPECT_EQ(f.registry->LastTunConfig().device, "");
  EXPECT_EQ(f.registry->GetPorts(), Ports{}) << "TUN is not a port";

  // The same settings in another order of a sorted list: a reload only.
  auto reordered = first;
  std::swap(reordered.dns_hijack[0], reordered.dns_hijack[1]);
  f.registry->ReCreateTun(reordered, f.tunnel);
  EXPECT_EQ(f.tun.Journal(), (Journal{"new 1", "reload 1"}));

  // Another order of the loopback addresses is another configuration.
  auto swapped = first;
  std::swap(swapped.loopback_address[0], swapped.loopback_address[1]);
  f.registry->ReCreateTun(swapped, f.tunnel);
  EXPECT_EQ(f.tun.Journal(), (Journal{"new 1", "reload 1", "close 1", "new 2"}));

  // Disabled: the adapter closes and nothing replaces it.
  auto disabled = swapped;
  disabled.enable = false;
  f.registry->ReCreateTun(disabled, f.tunnel);
  EXPECT_EQ(f.tun.Journal().back(), "close 2");
  EXPECT_EQ(f.tun.Starts().size(), 2u);
  EXPECT_FALSE(f.registry->GetTunConf().enable);
  EXPECT_EQ(f.registry->GetTunConf().loopback_address, swapped.loopback_address);
}

// A failed start logs one error line and leaves the last settings disabled; since nothing runs,
// the same settings are tried again next time (and so after StopListener too).
TEST(TunSlot, FailedStartDisablesAndStopListenerClosesAfterTheMixedPort) {
  TunFixture f;
  log::testing::LogRecorder rec;
  f.tun.FailWith("device busy");
  f.registry->ReCreateTun(Enabled({"0.0.0.0:53"}), f.tunnel);
  EXPECT_EQ(rec.With("TUN"), (Journal{"Start TUN listening error: device busy"}));
  EXPECT_FALSE(f.registry->LastTunConfig().enable);
  EXPECT_FALSE(f.registry->GetTunConf().enable);
  EXPECT_EQ(f.registry->LastTunConfig().dns_hijack, (std::vector<std::string>{"0.0.0.0:53"}));

  f.tun.FailWith("");
  f.registry->ReCreateTun(Enabled({"0.0.0.0:53"}), f.tunnel);
  EXPECT_EQ(f.tun.Journal(), (Journal{"failed", "new 1"}));
  EXPECT_TRUE(f.registry->LastTunConfig().enable);

  // StopListener closes the mixed port before the adapter; the last settings stay, and the same
  // settings start the adapter again.
  int mixed = 0;
  for (int tries = 0; tries < 20 && mixed == 0; ++tries) {
    const int port = EphemeralPort();
    f.registry->ReCreateMixed(port, f.tunnel);
    if (f.registry->GetPorts().mixed_port == port) mixed = port;
  }
  ASSERT_NE(mixed, 0) << "no free loopback port for the mixed listener";
  ASSERT_TRUE(testing::AcceptsOnLoopback(mixed));
  std::optional<bool> mixed_open_at_tun_close;
  f.tun.OnClose([&] { mixed_open_at_tun_close = testing::AcceptsOnLoopback(mixed); });
  f.registry->StopListener();
  ASSERT_TRUE(mixed_open_at_tun_close.has_value()) << "StopListener closes the adapter";
  EXPECT_FALSE(*mixed_open_at_tun_close) << "the mixed port closes first";
  EXPECT_TRUE(f.registry->LastTunConfig().enable);
  f.tun.OnClose(nullptr);
  f.registry->ReCreateTun(Enabled({"0.0.0.0:53"}), f.tunnel);
  EXPECT_EQ(f.tun.Journal(), (Journal{"failed", "new 1", "close 1", "new 2"}));
}

// A factory that cannot start: enabling TUN logs exactly one start error and reads back disabled.
TEST(TunSlot, AFailingFactoryLeavesTheSlotDisabled) {
  TunFixture f(false);
  log::testing::LogRecorder rec;
  f.registry->ReCreateTun(Enabled({}), f.tunnel);
  EXPECT_EQ(rec.With("TUN"), (Journal{"Start TUN listening error: tun: no engine environment"}));
  EXPECT_FALSE(f.registry->GetTunConf().enable);
}

boost::json::object Entry(std::string_view json) { return boost::json::parse(json).as_object(); }

std::shared_ptr<inbound::TunListener> ParseTun(std::string_view json) {
  auto r = BuiltinTypes()->Parse(Entry(json));
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().Text());
  if (!r) return nullptr;
  auto t = std::dynamic_pointer_cast<inbound::TunListener>(*r);
  EXPECT_TRUE(t) << json;
  return t;
}

TEST(NamedTun, DecodesTheSettingsOfAnEntry) {
  auto plain = ParseTun(R"({"type":"tun","name":"t"})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Settings().enable) << "a tun entry is always enabled";
  EXPECT_EQ(plain->Settings().dns_hijack, (std::vector<std::string>{"0.0.0.0:53"}));
  EXPECT_EQ(plain->RawAddress(), "0.0.0.0:0") << "listen and port are read, not opened";

  auto full = ParseTun(
      R"({"type":"tun","name":"t","enable":false,"dns-hijack":[],"stack":"SYSTEM","mtu":1500,)"
      R"("inet4_address":["198.18.0.1/30"],"loopback-address":["10.7.0.2","10.7.0.1"],)"
      R"("exclude-src-port":[53,"22"],"udp-timeout":"60"})");
  ASSERT_TRUE(full);
  const auto& s = full->Settings();
  EXPECT_TRUE(s.enable) << "an `enable` key is not one of the entry's";
  EXPECT_TRUE(s.dns_hijack.empty()) << "an empty list replaces the default";
  EXPECT_EQ(s.stack.value, constant::TUNStack::kSystem);
  EXPECT_EQ(s.mtu, 1500u);
  EXPECT_EQ(s.inet4_address,
            (std::vector<config::Prefix>{netip::MustParsePrefix("198.18.0.1/30")}));
  EXPECT_EQ(s.loopback_address[0], netip::MustParseAddr("10.7.0.2")) << "not sorted";
  EXPECT_EQ(s.exclude_src_port, (std::vector<uint16_t>{53, 22}));
  EXPECT_EQ(s.udp_timeout, 60);

  struct Bad {
    const char* entry;
    const char* error;  // a part of the error text
  } bad[] = {
      {R"({"type":"tun","name":"t","stack":"lwip"})", "invalid tun stack"},
      {R"({"type":"tun","name":"t","route-address":["10.0.0.0/40"]})", "10.0.0.0/40"},
      {R"({"type":"tun","name":"t","loopback-address":["10.0.0"]})", "10.0.0"},
      {R"({"type":"tun","name":"t","listen":"localhost"})", "localhost"},
      {R"({"type":"tun"})", "name"},
  };
  for (const auto& c : bad) {
    auto r = BuiltinTypes()->Parse(Entry(c.entry));
    ASSERT_FALSE(r) << c.entry;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
        << c.entry << " -> " << r.error().Text();
  }
}

// Through the registry: the entry's name, rule and proxy reach the adapter's connections; an
// unchanged entry keeps its adapter; removing it closes it. With a factory that cannot start the
// entry is refused by name and not registered.
TEST(NamedTun, RunsThroughTheRegistrysFactory) {
  const char* entry = R"({"type":"tun","name":"t1","rule":"sub","proxy":"P","mtu":1400})";
  auto table = [](std::string_view json) {
    std::map<std::string, constant::InboundListenerPtr> t;
    auto r = BuiltinTypes()->Parse(Entry(json));
    EXPECT_TRUE(r) << json;
    if (r) t[(*r)->Name()] = *r;
    return t;
  };
  {
    TunFixture f;
    log::testing::LogRecorder rec;
    f.registry->PatchInboundListeners(table(entry), f.tunnel, true);
    ASSERT_EQ(f.tun.Journal(), (Journal{"new 1"}));
    EXPECT_EQ(f.tun.Starts()[0].in_name, "t1");
    EXPECT_TRUE(f.tun.Starts()[0].options.enable);
    EXPECT_EQ(f.tun.Starts()[0].options.mtu, 1400u);
    EXPECT_TRUE(rec.WaitFor("Tun[t1] proxy listening at: double-1"));
    EXPECT_EQ(f.registry->NamedListeners()["t1"], "double-1");

    // Turning the listeners off closes the named adapter; turning them on opens it again.
    f.registry->StopListener();
    EXPECT_TRUE(f.registry->NamedListeners().empty());
    auto again = table(entry);
    f.registry->PatchInboundListeners(again, f.tunnel, true);
    ASSERT_EQ(f.tun.Journal(), (Journal{"new 1", "close 1", "new 2"}));
    f.registry->PatchInboundListeners(again, f.tunnel, true);
    f.registry->PatchInboundListeners(
        table(R"({"type":"tun","name":"t1","rule":"sub","proxy":"P","mtu":1500})"), f.tunnel, true);
    f.registry->PatchInboundListeners({}, f.tunnel, true);
    EXPECT_EQ(f.tun.Journal(), (Journal{"new 1", "close 1", "new 2", "close 2", "new 3", "close 3"}));
    EXPECT_TRUE(f.registry->NamedListeners().empty());
  }
  TunFixture f(false);
  log::testing::LogRecorder rec;
  f.registry->PatchInboundListeners(table(entry), f.tunnel, true);
  EXPECT_TRUE(rec.WaitFor("Listener t1 listen err: tun: no engine environment"));
  EXPECT_TRUE(f.registry->NamedListeners().empty());
}

}  // namespace
}  // namespace orvane::listener
