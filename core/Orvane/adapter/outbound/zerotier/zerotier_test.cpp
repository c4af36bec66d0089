// The zerotier outbound on a scripted node: option checks and state-directory naming, the
// production refusal, the MTU rules, every network-side state transition, dials that wait and
// end at their own deadline, stale configuration applies racing newer deliveries and Close, a
// TCP connection through the node's packet path to a loopback echo server, names resolved by a
// DNS server inside the network, the guarded UDP sends, and the crash-safe state-file write.
#include "adapter/outbound/zerotier/zerotier.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "adapter/outbound/outbound_testing.h"
#include "common/clock/clock.h"
#include "adapter/outbound/zerotier/zerotier_testing.h"
#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"
#include "constant/adapter_type.h"
#include "constant/path/path.h"
#include "dns/msg/msg.h"
#include "log/log_testing.h"

namespace orvane::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace zt = zerotier;
using namespace std::chrono_literals;
using zt::testing::FakeLibrary;
using State = ZeroTier::State;

constexpr const char* kNetText = "8056c2e21c000001";
constexpr uint64_t kNet = 0x8056c2e21c000001ull;

zt::NetworkConfig Cfg(std::vector<std::string> addrs, uint32_t mtu = 0, std::string name = "office") {
  zt::NetworkConfig c;
  c.network = kNet;
  c.name = std::move(name);
  c.mtu = mtu;
  for (auto& a : addrs) c.addresses.push_back(*netip::ParsePrefix(a));
  return c;
}

template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit = 5s) {
  return testsupport::WaitUntil(f, limit, 2ms);
}

class ZeroTierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    home = fs::temp_directory_path() / ("zt-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(home);
    env = testing::TestEnvironment();
    env->paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), home.string(), false,
                                                          std::vector<std::string>{});
    lib = std::make_shared<FakeLibrary>();
  }
  void TearDown() override {
    for (auto& z : made) (void)z->Close();
    made.clear();
    loop.Stop();
    fs::remove_all(home);
  }

  Result<std::shared_ptr<ZeroTier>> Make(const std::string& extra = "", bool production = false) {
    const std::string text = std::string(R"({"name":"zt","network":")") + kNetText + "\"" +
                             (extra.empty() ? "" : "," + extra) + "}";
    auto o = DecodeOption<ZeroTierOption>(json::parse(text).as_object(), {});
    if (!o) return Fail(o.error());
    auto z = production ? NewZeroTier(std::move(*o), env) : NewZeroTierWith(std::move(*o), env, lib);
    if (z) made.push_back(*z);
    return z;
  }
  std::shared_ptr<ZeroTier> MustMake(const std::string& extra = "") {
    auto z = Make(extra);
    EXPECT_TRUE(z) << z.error().Text();
    return z ? *z : nullptr;
  }

  template <class T>
  T On(asio::awaitable<T> t) {
    return asio::co_spawn(loop.GetExecutor(), std::move(t), asio::use_future).get();
  }
  // Returns once the loop, where the outbound's configuration work runs, has run what it was
  // given before, twice over: an application in progress has logged what it logs.
  void Fence() {
    for (int i = 0; i < 2; ++i) On([]() -> asio::awaitable<void> { co_return; }());
  }
  // How many lines with part were logged, waiting up to 5 s for the first `want` (lines logged
  // after a state change that a test already saw), and then for the loop, for any extra one.
  size_t WaitLog(log::testing::LogRecorder& rec, const std::string& part, size_t want = 1) {
    size_t n = 0;
    const auto end = orvane::clock::System()->Now() + 5s;
    while (n < want && orvane::clock::System()->Now() < end) {
      n += rec.With(part).size();
      if (n < want) std::this_thread::sleep_for(5ms);
    }
    Fence();
    return n + rec.With(part).size();
  }

  static asio::awaitable<Result<constant::ConnPtr>> DialTask(std::shared_ptr<ZeroTier> z, constant::Metadata m,
                                                             clock::Duration limit) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
    auto r = co_await z->DialContext(ctx, m);
    cancel();
    co_return r;
  }
  static asio::awaitable<Result<constant::PacketConnPtr>> ListenTask(std::shared_ptr<ZeroTier> z,
                                                                     constant::Metadata m, clock::Duration limit) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
    auto r = co_await z->ListenPacketContext(ctx, m);
    cancel();
    co_return r;
  }
  static constant::Metadata To(const std::string& ip, uint16_t port) {
    constant::Metadata m;
    m.dst_ip = *netip::ParseAddr(ip);
    m.dst_port = port;
    return m;
  }
  Result<constant::ConnPtr> Dial(const std::shared_ptr<ZeroTier>& z, const std::string& ip, uint16_t port,
                                 clock::Duration limit = 300ms) {
    return On(DialTask(z, To(ip, port), limit));
  }
  Result<constant::PacketConnPtr> Listen(const std::shared_ptr<ZeroTier>& z, clock::Duration limit = 300ms) {
    return On(ListenTask(z, To("10.147.17.9", 53), limit));
  }
  // Whether a device is closed, read on its own executor (its state lives there).
  static bool Closed(const component::ipstack::StackPtr& d) {
    return asio::co_spawn(d->GetExecutor(), [d]() -> asio::awaitable<bool> { co_return d->Closed(); },
                          asio::use_future)
        .get();
  }
  // Starts the node (the first dial; it waits for a configuration and ends at its deadline).
  void Start(const std::shared_ptr<ZeroTier>& z) {
    auto r = Dial(z, "10.147.17.9", 80, 50ms);
    ASSERT_FALSE(r);
    ASSERT_EQ(z->CurrentState(), State::kWaiting) << r.error().Text();
  }
  void MakeReady(const std::shared_ptr<ZeroTier>& z, const zt::NetworkConfig& c) {
    Start(z);
    lib->Node()->Deliver(c);
    ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady; }));
  }

  fs::path home;
  std::shared_ptr<Environment> env;
  std::shared_ptr<FakeLibrary> lib;
  std::vector<std::shared_ptr<ZeroTier>> made;
  runtime::EventLoop loop{"zerotier-test"};
};

TEST_F(ZeroTierTest, OptionChecks) {
  std::ofstream(home / "good.planet") << "PLANET roots";
  std::ofstream(home / "bad.planet") << "junk";
  struct Row {
    std::string extra, error;  // error empty: accepted
  } rows[] = {
      {"", ""},
      {R"("mtu":0,"physical-mtu":0,"remote-trace-level":0)", ""},
      {R"("mtu":1280)", ""},
      {R"("mtu":10000)", ""},
      {R"("mtu":1279)", "ZeroTier MTU must be between 1280 and 10000"},
      {R"("mtu":10001)", "ZeroTier MTU must be between 1280 and 10000"},
      {R"("physical-mtu":510)", ""},
      {R"("physical-mtu":10324)", ""},
      {R"("physical-mtu":509)", "ZeroTier physical MTU must be between 510 and 10324"},
      {R"("physical-mtu":10325)", "ZeroTier physical MTU must be between 510 and 10324"},
      {R"("remote-trace-level":30)", ""},
      {R"("remote-trace-level":31)", "ZeroTier remote trace level must be between 0 and 30"},
      {R"("remote-trace-target":"0123456789")", ""},
      {R"("remote-trace-target":"0000000000")", "ZeroTier remote trace target must be a 10-digit node ID"},
      {R"("remote-trace-target":"ff23456789")", "ZeroTier remote trace target must be a 10-digit node ID"},
      {R"("remote-trace-target":"123")", "ZeroTier remote trace target must be a 10-digit node ID"},
      {R"("primary-port":9993,"secondary-port":9993)", "ZeroTier primary and secondary ports must differ, both are 9993"},
      {R"("primary-port":0,"secondary-port":0)", ""},
      {R"("primary-port":9993,"secondary-port":-1)", ""},
      {R"("primary-port":65536)", "ZeroTier primary port 65536 must be between 0 and 65535"},
      {R"("secondary-port":-2)", "ZeroTier secondary port -2 must be between -1 and 65535"},
      {R"("tcp-fallback-mode":"sometimes")", "unknown ZeroTier TCP fallback mode \"sometimes\"; expected auto, force, or disable"},
      {R"("tcp-fallback-relay":"relay.test")", "invalid ZeroTier TCP relay \"relay.test\": address relay.test: missing port in address"},
      {R"("tcp-fallback-relay":"relay.test:0")", "invalid ZeroTier TCP relay \"relay.test:0\": expected a host and a non-zero port"},
      {R"("tcp-fallback-relay":":443")", "invalid ZeroTier TCP relay \":443\": expected a host and a non-zero port"},
      {R"("orbit":[{"world":"000000000000abcd","seed":"0123456789"},{"world":"000000000000ABCD","seed":"1123456789"}])",
       "duplicate ZeroTier orbit world 000000000000abcd"},
      {R"("orbit":[{"world":"0000000000000000","seed":"0123456789"}])",
       "invalid ZeroTier orbit world \"0000000000000000\": expected 16 hexadecimal digits, not all zero"},
      {R"("orbit":[{"world":"000000000000abcd","seed":"12345"}])",
       "invalid ZeroTier orbit seed \"12345\": expected a 10-digit node ID"},
      {R"("planet":"good.planet")", ""},
      {R"("planet":"bad.planet")", "parse ZeroTier planet: not a planet file"},
      {R"("planet":"missing.planet")", "read ZeroTier planet: open " + (home / "missing.planet").string()},
      {R"("planet":"/etc/hostname")", "path is not subpath of home directory or SAFE_PATHS: /etc/hostname"},
      {R"("state-dir":"/etc/zt")", "path is not subpath of home directory or SAFE_PATHS: /etc/zt"},
      {R"("state-dir":"../outside")", "path is not subpath of home directory or SAFE_PATHS"},
      {R"("remote-dns-resolve":false,"dns":["ftp://10.147.17.1"])", ""},
      {R"("remote-dns-resolve":true,"dns":["10.147.17.1","tcp://10.147.17.1:5353"])", ""},
      {R"("remote-dns-resolve":true)", ""},
      {R"("remote-dns-resolve":true,"dns":["10.147.17.1","ftp://10.147.17.1"])",
       "DNS NameServer[1] unsupport scheme: ftp"},
      {R"("remote-dns-resolve":true,"dns":["rcode://bogus"])",
       "DNS NameServer[0] format error: unsupported RCode type: bogus"},
      {R"("ip-stack":{"mode":"warp"})", "invalid IP stack mode \"warp\"; expected auto, gvisor, or mips"},
      {R"("ip-stack":{"congestion-controller":"vegas"})",
       "invalid IP stack congestion controller \"vegas\"; expected cubic, reno, bbr, or bbr3"},
      // Only the "mips" stack applies a congestion controller; every name is built.
      {R"("ip-stack":{"congestion-controller":"BBR"})", ""},
      {R"("ip-stack":{"mode":"gvisor","congestion-controller":"bbr3"})", ""},
      {R"("ip-stack":{"mode":"mips","congestion-controller":"reno"})", ""},
      {R"("ip-stack":{"mode":"mips","congestion-controller":"bbr"})", ""},
      {R"("ip-stack":{"mode":"MIPS","congestion-controller":"bbr3"})", ""},
      {R"("tfo":true,"mptcp":true,"udp":true)", ""},
  };
  for (const auto& r : rows) {
    auto z = Make(r.extra);
    if (r.error.empty()) {
      EXPECT_TRUE(z) << r.extra << ": " << z.error().Text();
    } else {
      ASSERT_FALSE(z) << r.extra;
      EXPECT_EQ(z.error().Text().substr(0, r.error.size()), r.error) << r.extra;
    }
  }
  // Construction wrote nothing: no state folder anywhere below the home directory.
  EXPECT_FALSE(fs::exists(home / "zerotier"));
  EXPECT_EQ(lib->NodeCount(), 0u);
  EXPECT_TRUE(lib->settings.empty());
}

TEST_F(ZeroTierTest, NetworkIdentifiers) {
  struct Row {
    std::string id;
    bool ok;
  } rows[] = {
      {"8056c2e21c000001", true},   {"0000000001000000", true},  {"0000000000ffffff", false},
      {"0000000000000000", false},  {"ff00000000000000", true},  {"ffffffffffffffff", true},
      {"fe00000000000000", true},   {"8056c2e21c00001", false},  {"8056c2e21c0000011", false},
      {"8056c2e21c00000g", false},  {"8056C2E21C000001", true},
  };
  for (const auto& r : rows) EXPECT_EQ(bool(zt::ParseNetworkID(r.id)), r.ok) << r.id;
  EXPECT_TRUE(zt::IsAdHoc(*zt::ParseNetworkID("ff00000000000000")));
  EXPECT_FALSE(zt::IsAdHoc(kNet));
}

TEST_F(ZeroTierTest, StateDirectoryNaming) {
  // The digests of "office" and "lab" as any SHA-256 gives them (first 6 bytes).
  EXPECT_EQ(ZeroTierDefaultStateDir(kNetText, "office"), std::string("zerotier/") + kNetText + "-5cc3f82838ba");
  EXPECT_EQ(ZeroTierDefaultStateDir(kNetText, "lab"), std::string("zerotier/") + kNetText + "-a51146d38077");
  auto a = MustMake();
  auto o = DecodeOption<ZeroTierOption>(json::parse(std::string(R"({"name":"office","network":")") + kNetText + "\"}").as_object(), {});
  auto b = *NewZeroTierWith(*o, env, lib);
  made.push_back(b);
  EXPECT_EQ(b->StateDirectory(), (home / "zerotier" / (std::string(kNetText) + "-5cc3f82838ba")).string());
  EXPECT_NE(a->StateDirectory(), b->StateDirectory()) << "two names on one network share no identity";
  auto c = MustMake(R"("state-dir":"custom/zt")");
  EXPECT_EQ(c->StateDirectory(), (home / "custom/zt").string());
  // The canonical words and defaults written back.
  EXPECT_EQ(a->Option().tcp_fallback_mode, "auto");
  EXPECT_EQ(a->Option().tcp_fallback_relay, kZeroTierDefaultRelay);
  EXPECT_EQ(a->Option().ip_stack.mode, "auto");
  EXPECT_EQ(MustMake(R"("tcp-fallback-mode":"force")")->Option().tcp_fallback_mode, "force");
  std::ofstream(home / "p.planet") << "PLANET";
  EXPECT_EQ(MustMake(R"("planet":"p.planet")")->Option().planet, (home / "p.planet").string());
  EXPECT_EQ(a->Addr(), kNetText);
  EXPECT_EQ(a->Type(), constant::AdapterType::kZeroTier);
  EXPECT_FALSE(a->SupportUDP());
  EXPECT_TRUE(MustMake(R"("udp":true)")->SupportUDP());
}

TEST_F(ZeroTierTest, ProductionBuildChecksOptionsThenRefuses) {
  const std::string refusal = "proxy type zerotier: the ZeroTier node is not available in this build";
  std::ofstream(home / "p.planet") << "anything";
  struct Row {
    std::string extra, error;
  } rows[] = {
      {"", refusal},
      {R"("planet":"p.planet","orbit":[{"world":"000000000000abcd","seed":"0123456789"}])", refusal},
      {R"("mtu":1279)", "ZeroTier MTU must be between 1280 and 10000"},
      {R"("planet":"p.planet","mtu":1279)", "ZeroTier MTU must be between 1280 and 10000"},
      {R"("planet":"p.planet","primary-port":1,"secondary-port":1)",
       "ZeroTier primary and secondary ports must differ, both are 1"},
  };
  for (const auto& r : rows) {
    auto z = Make(r.extra, true);
    ASSERT_FALSE(z) << r.extra;
    EXPECT_EQ(z.error().Text(), r.error) << r.extra;
  }
  auto bad = Make("", true);
  EXPECT_TRUE(Is(bad.error(), zt::ErrNodeUnavailable()));
}

TEST(ZeroTierMTU, EffectiveMTU) {
  struct Row {
    uint32_t controller;
    int64_t option;
    uint32_t want;
  } rows[] = {
      {0, 0, 2800},     {1000, 0, 1280},    {12000, 0, 10000}, {1280, 0, 1280},
      {10000, 0, 10000}, {2800, 1400, 1400}, {1300, 1400, 1300}, {0, 1400, 1400},
      {12000, 9000, 9000},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ZeroTierEffectiveMTU(r.controller, r.option), r.want) << r.controller << " " << r.option;
}

TEST_F(ZeroTierTest, DeviceFollowsTheEffectiveMTU) {
  auto z = MustMake(R"("mtu":1400)");
  MakeReady(z, Cfg({"10.147.17.5/24"}, 2800));
  EXPECT_EQ(z->Device()->MTU(), 1400u);
  EXPECT_EQ(lib->Link()->Applied().back().mtu, 1400u) << "the IP link gets the effective MTU";
  auto first = z->Device();
  lib->Node()->Deliver(Cfg({"10.147.17.5/24"}, 1300));
  ASSERT_TRUE(WaitFor([&] { return z->Device() != first && z->Device(); }));
  EXPECT_EQ(z->Device()->MTU(), 1300u);
  ASSERT_TRUE(WaitFor([&] { return Closed(first); })) << "the replaced device is closed";
}

// The congestion controller reaches the device only with the "mips" stack; the other keeps CUBIC.
TEST_F(ZeroTierTest, CongestionControllerOnlyWithTheMipsStack) {
  using component::ipstack::Congestion;
  struct Row {
    std::string stack;
    Congestion want;
  } rows[] = {
      {R"({"congestion-controller":"reno"})", Congestion::kCubic},
      {R"({"mode":"gvisor","congestion-controller":"reno"})", Congestion::kCubic},
      {R"({"mode":"mips","congestion-controller":"Reno"})", Congestion::kReno},
      {R"({"mode":"mips","congestion-controller":"cubic"})", Congestion::kCubic},
      {R"({"mode":"mips"})", Congestion::kCubic},
      {R"({"mode":"mips","congestion-controller":"BBR"})", Congestion::kBbr},
      {R"({"mode":"MIPS","congestion-controller":"bbr3"})", Congestion::kBbr3},
      {R"({"mode":"gvisor","congestion-controller":"bbr"})", Congestion::kCubic},
      {R"({"congestion-controller":"bbr3"})", Congestion::kCubic},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stack);
    lib = std::make_shared<FakeLibrary>();
    auto z = MustMake(R"("ip-stack":)" + row.stack + R"(,"state-dir":"cc-)" + std::to_string(&row - rows) + "\"");
    ASSERT_TRUE(z);
    MakeReady(z, Cfg({"10.147.17.5/24"}));
    EXPECT_EQ(z->Device()->GetOptions().congestion, row.want);
    (void)z->Close();
  }
}

TEST_F(ZeroTierTest, SameAddressesInAnotherOrderKeepTheDevice) {
  log::testing::LogRecorder rec;
  auto z = MustMake();
  MakeReady(z, Cfg({"10.147.17.5/24", "fd00::5/88"}));
  auto dev = z->Device();
  EXPECT_EQ(WaitLog(rec, "joined network 8056c2e21c000001 (office)"), 1u);
  const uint64_t gen = z->Generation();
  lib->Node()->Deliver(Cfg({"fd00::5/88", "10.147.17.5/24"}, 0, "office renamed"));
  ASSERT_TRUE(WaitFor([&] { return z->Generation() > gen; }));
  EXPECT_EQ(z->Device(), dev);
  Fence();  // the application that raised the generation logs after it
  EXPECT_TRUE(rec.With("network 8056c2e21c000001").empty()) << "a kept device logs nothing";
  lib->Node()->Deliver(Cfg({"10.147.17.6/24", "fd00::5/88"}));
  ASSERT_TRUE(WaitFor([&] { return z->Device() != dev; }));
  EXPECT_EQ(WaitLog(rec, "updated network 8056c2e21c000001"), 1u);
}

// Every row of the transition table, walked on one outbound, with configGeneration checked
// where the table says it is raised or unchanged.
TEST_F(ZeroTierTest, StateTransitions) {
  log::testing::LogRecorder rec;
  auto z = MustMake();
  EXPECT_EQ(z->CurrentState(), State::kIdle);
  EXPECT_EQ(z->Generation(), 0u);

  // Idle -> Waiting: the first dial starts the node; it waits and ends at its own deadline.
  auto r = Dial(z, "10.147.17.9", 80, 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), context::DeadlineExceeded())) << r.error().Text();
  EXPECT_EQ(z->CurrentState(), State::kWaiting);
  EXPECT_EQ(z->Generation(), 1u);
  auto node = lib->Node();
  EXPECT_EQ(node->joins, 1);
  EXPECT_EQ(lib->transports[0]->starts, 1);
  struct stat st {};
  ASSERT_EQ(::stat(z->StateDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Waiting -> Ready.
  node->Deliver(Cfg({"10.147.17.5/24"}));
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady; }));
  EXPECT_EQ(z->Generation(), 2u);
  EXPECT_EQ(z->Device()->MTU(), 2800u);
  EXPECT_TRUE(Listen(z)) << "a ready network serves dials";

  // Ready -> Degraded: a newer configuration without addresses is recorded; the device stays.
  node->Deliver(Cfg({}));
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kDegraded; }));
  EXPECT_EQ(z->NetworkError().Text(), "ZeroTier controller assigned no managed addresses");
  EXPECT_EQ(z->Generation(), 2u);
  EXPECT_EQ(WaitLog(rec, "apply network configuration: ZeroTier controller assigned no managed addresses"), 1u);
  // Degraded: a dial retries (re-applies, fails again) and fails with the failure.
  auto l = Listen(z);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "ZeroTier controller assigned no managed addresses");
  EXPECT_EQ(z->CurrentState(), State::kDegraded);

  // Degraded -> Ready by a newer configuration.
  node->Deliver(Cfg({"10.147.17.5/24"}, 1500));
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady; }));
  EXPECT_EQ(z->Generation(), 3u);

  // Ready -> Failed: the device stops reading; its failure is recorded, the generation stays.
  auto dev = z->Device();
  (void)dev->Close();
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kFailed; }));
  EXPECT_EQ(z->NetworkError().Text(), "ZeroTier stack read failed: file already closed");
  EXPECT_EQ(z->Generation(), 3u);
  EXPECT_TRUE(rec.With("stack read:").empty()) << "a closed device is not logged as an error";
  // Failed -> Ready: the next dial's retry re-applies the latest configuration onto a new device.
  EXPECT_TRUE(Listen(z));
  EXPECT_EQ(z->CurrentState(), State::kReady);
  EXPECT_NE(z->Device(), dev);
  EXPECT_EQ(z->Generation(), 4u);

  // Network failures: Failed, device and latest configuration dropped, generation raised.
  struct Failure {
    zt::EventKind kind;
    zt::NetworkStatus status;
    bool forget;
    std::string auth, error, log;
  } failures[] = {
      {zt::EventKind::kAccessDenied, zt::NetworkStatus::kAccessDenied, false, "", "ZeroTier network access denied",
       "network 8056c2e21c000001 access denied"},
      {zt::EventKind::kNotFound, zt::NetworkStatus::kNotFound, false, "",
       "ZeroTier network not found or controller unsupported",
       "network 8056c2e21c000001: ZeroTier network not found or controller unsupported"},
      {zt::EventKind::kAuthenticationRequired, zt::NetworkStatus::kAuthenticationRequired, false, "",
       "ZeroTier network authentication required: no authentication information",
       "network 8056c2e21c000001: ZeroTier network authentication required: no authentication information"},
      {zt::EventKind::kNetworkLeft, zt::NetworkStatus::kOk, true, "", "ZeroTier network was left",
       "network 8056c2e21c000001 was left"},
  };
  for (const auto& f : failures) {
    node->Deliver(Cfg({"10.147.17.5/24"}, 1400));
    ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady && z->Device()->MTU() == 1400; }));
    node->Raise(zt::EventKind::kConfigReady, kNet);  // forgets the logged failure
    rec.Sync();
    const uint64_t gen = z->Generation();
    dev = z->Device();
    if (f.forget) node->Forget(kNet);
    else node->SetState(kNet, zt::NetworkState{true, f.status, std::nullopt, f.auth});
    zt::NodeEvent e;
    e.kind = int(f.kind);
    e.network = kNet;
    e.auth_info = f.auth;
    node->Raise(e);
    EXPECT_EQ(z->CurrentState(), State::kFailed) << f.error;
    EXPECT_EQ(z->NetworkError().Text(), f.error);
    EXPECT_EQ(z->Generation(), gen + 1) << f.error;
    EXPECT_EQ(z->Device(), nullptr);
    EXPECT_TRUE(WaitFor([&] { return Closed(dev); })) << f.error;
    node->Raise(e);  // the same failure again: recorded, not logged again
    EXPECT_EQ(rec.With(f.log).size(), 1u) << f.log;
    // Failed: a dial's retry clears the failure and refreshes (or rejoins) the network; the dial
    // then waits for the node's next report and ends at its own deadline.
    const int refreshes = node->refreshes, joins = node->joins;
    auto d = Listen(z, 100ms);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), context::DeadlineExceeded())) << d.error().Text();
    EXPECT_EQ(node->refreshes + node->joins, refreshes + joins + 1);
    EXPECT_EQ(f.forget ? node->joins - joins : node->refreshes - refreshes, 1) << "rejoin when the network is unknown";
  }

  // An event that no longer matches the node's state is dropped.
  node->Deliver(Cfg({"10.147.17.5/24"}));
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady; }));
  uint64_t gen = z->Generation();
  node->Raise(zt::EventKind::kAccessDenied, kNet);  // the node reports the network as ok
  EXPECT_EQ(z->CurrentState(), State::kReady);
  EXPECT_EQ(z->Generation(), gen);

  // Login required with a URL: Waiting, the URL logged, dials wait and end at their deadline and
  // each asks the node to refresh.
  node->SetState(kNet, zt::NetworkState{true, zt::NetworkStatus::kAuthenticationRequired, std::nullopt, "abc"});
  zt::NodeEvent login;
  login.kind = int(zt::EventKind::kAuthenticationRequired);
  login.network = kNet;
  login.auth_info = "abc";
  node->Raise(login);
  EXPECT_EQ(z->CurrentState(), State::kWaiting);
  EXPECT_EQ(z->Generation(), gen + 1);
  EXPECT_EQ(rec.With("authentication required; complete login at https://login.example.test/abc").size(), 1u);
  for (int i = 0; i < 2; ++i) {
    const int refreshes = node->refreshes;
    auto d = Dial(z, "10.147.17.9", 80, 80ms);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), context::DeadlineExceeded())) << d.error().Text();
    EXPECT_EQ(node->refreshes, refreshes + 1);
  }

  // A refresh that fails while Failed: "refresh network configuration: ..." recorded.
  node->SetState(kNet, zt::NetworkState{true, zt::NetworkStatus::kAccessDenied, std::nullopt, ""});
  node->Raise(zt::EventKind::kAccessDenied, kNet);
  node->refresh_result = Fail("controller unreachable");
  auto d = Listen(z);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "refresh network configuration: controller unreachable");
  EXPECT_EQ(z->CurrentState(), State::kFailed);
  node->refresh_result = Ok();

  // Identity collision: of another address nothing; of the current node a restart with a new
  // identity, the collided secret kept.
  auto store = node->Settings().store;
  const std::string secret = "SECRET-1";
  ASSERT_TRUE(store->WriteFile("identity.secret", std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()), 0600));
  gen = z->Generation();
  zt::NodeEvent other;
  other.kind = int(zt::EventKind::kIdentityCollision);
  other.node = 0x0102030405;
  // The event is judged inside Raise: another node's collision is refused there, while an
  // accepted one would start a recovery of its own, whose collision line would be left over below.
  node->Raise(other);
  EXPECT_EQ(lib->NodeCount(), 1u);
  EXPECT_EQ(z->Generation(), gen);
  const uint64_t old_address = node->Address();
  node->Raise(zt::EventKind::kIdentityCollision, kNet);
  ASSERT_TRUE(WaitFor([&] { return lib->NodeCount() == 2 && z->CurrentState() == State::kWaiting; }));
  EXPECT_EQ(z->NodeAddress(), old_address + 1);
  EXPECT_GE(z->Generation(), gen + 2) << "raised by the recovery and by the restart";
  EXPECT_TRUE(fs::exists(fs::path(z->StateDirectory()) / "identity.secret.collided"));
  EXPECT_FALSE(fs::exists(fs::path(z->StateDirectory()) / "identity.secret"));
  EXPECT_EQ(rec.With("node " + zt::NodeAddressText(old_address) + " has an identity collision").size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return node->closed.load(); })) << "the collided node is closed";
  EXPECT_EQ(rec.With("has an identity collision").size(), 0u) << "another node's collision was handled too";
  EXPECT_TRUE(lib->transports[0]->closed);
  // Events of the earlier runtime are ignored; a node-down event is logged whatever.
  gen = z->Generation();
  node->SetState(kNet, zt::NetworkState{true, zt::NetworkStatus::kAccessDenied, std::nullopt, ""});
  node->Raise(zt::EventKind::kAccessDenied, kNet);
  EXPECT_EQ(z->CurrentState(), State::kWaiting);
  EXPECT_EQ(z->Generation(), gen);
  node->Raise(zt::EventKind::kNodeDown, 0);
  EXPECT_EQ(rec.With("node " + zt::NodeAddressText(old_address) + " shut down").size(), 1u);

  // Waiting -> Ready on the new node; then Close: Closed, generation raised, dials refused.
  lib->Node()->Deliver(Cfg({"10.147.17.5/24"}));
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady; }));
  gen = z->Generation();
  dev = z->Device();
  EXPECT_TRUE(z->Close());
  EXPECT_EQ(z->CurrentState(), State::kClosed);
  EXPECT_EQ(z->Generation(), gen + 1);
  EXPECT_TRUE(z->Close()) << "a second Close succeeds";
  EXPECT_EQ(z->Generation(), gen + 1) << "and does nothing";
  auto after = Dial(z, "10.147.17.9", 80);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "ZeroTier outbound closed");
  EXPECT_TRUE(WaitFor([&] { return lib->Node()->closed.load() && Closed(dev); }));
  EXPECT_TRUE(lib->transports[1]->closed);
  lib->Node()->Raise(zt::EventKind::kNodeDown, 0);
  EXPECT_EQ(rec.With(" shut down").size(), 1u) << "node-down is logged even after Close";
}

TEST_F(ZeroTierTest, FailedStartLeavesIdleAndTheNextDialStartsAfresh) {
  const std::string moon = R"("orbit":[{"world":"000000000000abcd","seed":"0123456789"}])";
  struct Row {
    std::string extra;
    std::function<void(FakeLibrary&)> set;
    std::string error;
    uint64_t generation;  // raised only when the runtime had been published
  } rows[] = {
      {"", [](FakeLibrary& l) { l.node_result = Fail("no identity"); }, "no identity", 0},
      {"", [](FakeLibrary& l) { l.transport_start_result = Fail("no socket"); }, "no socket", 1},
      {"", [](FakeLibrary& l) { l.join_result = Fail("join refused"); }, "join refused", 1},
      {moon, [](FakeLibrary& l) { l.orbit_result = Fail("moon unreachable"); },
       "orbit ZeroTier world 000000000000abcd: moon unreachable", 1},
  };
  for (const auto& r : rows) {
    lib = std::make_shared<FakeLibrary>();
    r.set(*lib);
    auto z = MustMake(r.extra);
    auto d = Dial(z, "10.147.17.9", 80);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), r.error);
    EXPECT_EQ(z->CurrentState(), State::kIdle);
    EXPECT_EQ(z->Generation(), r.generation) << r.error;
    for (auto& t : lib->transports) EXPECT_TRUE(t->closed) << r.error;
    if (auto n = lib->Node()) {
      EXPECT_TRUE(WaitFor([&] { return n->closed.load(); })) << r.error;
    }
    lib->node_result = lib->transport_start_result = lib->join_result = lib->orbit_result = Ok();
    Start(z);
    EXPECT_EQ(lib->NodeCount(), r.generation ? 2u : 1u) << "the next dial makes a new node";
    if (!r.extra.empty()) {
      ASSERT_EQ(lib->Node()->orbits.size(), 1u);
      EXPECT_EQ(lib->Node()->orbits[0], std::make_pair(uint64_t{0xabcd}, uint64_t{0x0123456789}));
    }
  }
}

// A dial waits for the configuration within its own time limit; the outbound keeps waiting
// after the dial gave up, and a configuration that arrives later wakes every waiting dial.
TEST_F(ZeroTierTest, WaitingDialsEndAtTheirOwnDeadline) {
  auto z = MustMake();
  const auto t0 = orvane::clock::System()->Now();
  auto d = Dial(z, "10.147.17.9", 80, 200ms);
  const auto took = orvane::clock::System()->Now() - t0;
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), context::DeadlineExceeded())) << d.error().Text();
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(z->CurrentState(), State::kWaiting);
  // Three dials wait with a long limit; the configuration releases them all.
  std::vector<std::future<Result<constant::PacketConnPtr>>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(asio::co_spawn(loop.GetExecutor(), ListenTask(z, To("10.147.17.9", 53), 5s), asio::use_future));
  ASSERT_TRUE(WaitFor([&] { return z->WaitingDials() == 3; }));
  lib->Node()->Deliver(Cfg({"10.147.17.5/24"}));
  for (auto& w : waiting) {
    auto r = w.get();
    EXPECT_TRUE(r) << r.error().Text();
  }
  // Close wakes dials that wait: they end with "ZeroTier outbound closed", not their deadline.
  auto z2 = MustMake(R"("state-dir":"second")");
  auto pending = asio::co_spawn(loop.GetExecutor(), DialTask(z2, To("10.147.17.9", 80), 10s), asio::use_future);
  ASSERT_TRUE(WaitFor([&] { return z2->WaitingDials() == 1; }));
  (void)z2->Close();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ZeroTier outbound closed");
}

// An apply of a configuration that a newer delivery made stale ends without recording
// anything, puts the IP link back, and only the newest of the deliveries meanwhile is applied. Runs on the engine's loop
// while the node's deliveries come from the test thread (and runs under TSan).
TEST_F(ZeroTierTest, StaleApplyRacesANewerDelivery) {
  log::testing::LogRecorder rec;
  auto z = MustMake();
  const auto a = Cfg({"10.147.17.5/24"});
  MakeReady(z, a);
  auto link = lib->Link();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  link->SetApplyHook([&](const zt::NetworkConfig& c) -> Status {
    if (c.name != "slow") return Ok();
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Ok();
  });
  const auto b = Cfg({"10.147.18.5/24"}, 0, "slow");
  const auto c = Cfg({"10.147.19.5/24"}, 0, "newest");
  const auto dev_a = z->Device();
  lib->Node()->Deliver(b);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  // Two more arrive while b's apply runs: they merge into one apply of the newest.
  lib->Node()->Deliver(Cfg({"10.147.20.5/24"}, 0, "middle"));
  lib->Node()->Deliver(c);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] {
    auto d = z->Device();
    return d && d->GetOptions().local_prefixes == c.addresses;
  }));
  EXPECT_EQ(z->CurrentState(), State::kReady);
  EXPECT_FALSE(z->NetworkError());
  auto applied = link->Applied();
  ASSERT_EQ(applied.size(), 4u);
  EXPECT_EQ(applied[1].name, "slow");
  EXPECT_EQ(applied[2].addresses, a.addresses) << "the stale apply restores the link";
  EXPECT_EQ(applied[3].name, "newest");
  EXPECT_TRUE(rec.With("apply network configuration").empty()) << "a stale apply is never recorded or logged";
  EXPECT_TRUE(rec.With("stale").empty());
  EXPECT_TRUE(WaitFor([&] { return Closed(dev_a); }));
}

// Close while an apply is in flight: Close does not wait for it, the apply ends as stale or
// closed, and the device it made is closed, not published.
TEST_F(ZeroTierTest, CloseDuringAnApply) {
  auto z = MustMake();
  MakeReady(z, Cfg({"10.147.17.5/24"}));
  auto link = lib->Link();
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  link->SetApplyHook([&](const zt::NetworkConfig& c) -> Status {
    if (c.name != "slow") return Ok();
    entered.set_value();
    release_f.wait();
    return Ok();
  });
  lib->Node()->Deliver(Cfg({"10.147.18.5/24"}, 0, "slow"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  const auto t0 = orvane::clock::System()->Now();
  EXPECT_TRUE(z->Close());
  EXPECT_LT(orvane::clock::System()->Now() - t0, 1s);
  EXPECT_EQ(z->CurrentState(), State::kClosed);
  release.set_value();
  // The apply has returned: whatever it made is now closed, not published.
  ASSERT_TRUE(WaitFor([&] {
    auto done = link->Applied();
    return std::any_of(done.begin(), done.end(), [](const auto& c) { return c.name == "slow"; });
  }));
  EXPECT_EQ(z->Device(), nullptr);
  EXPECT_EQ(z->CurrentState(), State::kClosed);
  EXPECT_EQ(z->NetworkError().Text(), "ZeroTier outbound closed");
  EXPECT_TRUE(WaitFor([&] { return lib->Node()->closed.load(); }));
}

// Many dials and deliveries at once (TSan): every dial ends with a connection or an error, and
// the outbound settles on the newest configuration.
TEST_F(ZeroTierTest, ConcurrentDialsAndDeliveries) {
  auto z = MustMake();
  MakeReady(z, Cfg({"10.147.17.5/24"}));
  std::vector<std::future<Result<constant::PacketConnPtr>>> dials;
  std::thread deliverer([&] {
    for (int i = 0; i < 40; ++i) lib->Node()->Deliver(Cfg({"10.147.17.5/24"}, uint32_t(1280 + (i % 5) * 100)));
  });
  for (int i = 0; i < 40; ++i)
    dials.push_back(asio::co_spawn(loop.GetExecutor(), ListenTask(z, To("10.147.17.9", 53), 2s), asio::use_future));
  deliverer.join();
  for (auto& d : dials) {
    auto r = d.get();
    EXPECT_TRUE(r) << r.error().Text();
  }
  ASSERT_TRUE(WaitFor([&] { return z->Device() && z->Device()->MTU() == 1280 + 4 * 100; }));
  EXPECT_EQ(z->CurrentState(), State::kReady);
}

// A blocking echo server on loopback: echoes one connection.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (::write(c, buf, size_t(n)) != n) break;
      }
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::atomic<int> accepted{0};

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A DNS server on the far side of the network, answering every UDP flow it is handed: printer.zt
// has A 10.147.17.9 and AAAA fd7a::9, other names do not exist. It counts the questions and
// remembers where they were sent.
struct FarDNS {
  std::atomic<int> a{0}, aaaa{0};
  std::mutex mu;
  std::vector<std::string> servers;  // destination of each question

  std::vector<std::string> Servers() {
    std::lock_guard lk(mu);
    return servers;
  }
  static net::Task<void> Serve(net::PacketConnPtr flow, netip::AddrPort dst, std::shared_ptr<FarDNS> d) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = co_await flow->ReadFrom(buf);
      if (!r) co_return;
      auto q = dns::Unpack(std::span<const uint8_t>(buf.data(), r->n));
      if (!q || q->questions.empty()) continue;
      {
        std::lock_guard lk(d->mu);
        d->servers.push_back(dst.String());
      }
      dns::Msg reply;
      reply.SetReply(*q);
      const auto& question = q->questions.front();
      if (question.type == dns::kTypeA) ++d->a;
      if (question.type == dns::kTypeAAAA) ++d->aaaa;
      if (question.name != "printer.zt.") {
        reply.header.rcode = dns::kRcodeNameError;
      } else if (question.type == dns::kTypeA) {
        reply.answers.push_back(dns::RR{question.name, dns::kTypeA, dns::kClassINET, 60,
                                        dns::A{netip::MustParseAddr("10.147.17.9")}});
      } else if (question.type == dns::kTypeAAAA) {
        reply.answers.push_back(dns::RR{question.name, dns::kTypeAAAA, dns::kClassINET, 60,
                                        dns::AAAA{netip::MustParseAddr("fd7a::9")}});
      }
      auto wire = dns::Pack(reply);
      if (!wire) co_return;
      const netip::SockAddr to("udp", dst);
      if (!co_await flow->WriteTo(*wire, to)) co_return;
    }
  }
};

// The far side of the network: a promiscuous stack that hands each TCP connection to the
// loopback echo server and each UDP flow to the DNS server (when there is one).
class ForwardToLoopback final : public component::ipstack::Handler {
 public:
  ForwardToLoopback(net::Executor ex, uint16_t port, std::shared_ptr<FarDNS> dns = nullptr)
      : ex_(std::move(ex)), port_(port), dns_(std::move(dns)) {}
  void HandleTCP(net::ConnPtr c, netip::AddrPort, netip::AddrPort dst) override {
    {
      std::lock_guard lk(mu_);
      last_dst_ = dst;
    }
    runtime::Spawn(ex_, Forward(c, port_), "zerotier-test-forward");
  }
  void HandleUDP(net::PacketConnPtr flow, netip::AddrPort, netip::AddrPort dst) override {
    if (dns_) runtime::Spawn(ex_, FarDNS::Serve(flow, dst, dns_), "zerotier-test-dns");
  }
  component::ipstack::PingAction HandlePing(const netip::Addr&, const netip::Addr&) override {
    return component::ipstack::PingAction::kDrop;
  }
  static net::Task<void> Forward(net::ConnPtr c, uint16_t port) {
    auto ctx = context::Background();
    const netip::AddrPort to(*netip::ParseAddr("127.0.0.1"), port);
    auto up = co_await net::DialTCP(ctx, to);
    if (!up) {
      (void)c->Close();
      co_return;
    }
    co_await net::wrap::Relay(c, *up, clock::System());
  }
  // The destination of the last connection, waiting a little for one (the far side sees it
  // when the handshake's last segment arrives, after our dial has returned).
  std::string LastDst() {
    std::string out;
    WaitFor([&] {
      std::lock_guard lk(mu_);
      out = last_dst_.IsValid() ? last_dst_.String() : "";
      return !out.empty();
    }, 2s);
    return out;
  }
  void Forget() {
    std::lock_guard lk(mu_);
    last_dst_ = {};
  }

 private:
  net::Executor ex_;
  uint16_t port_;
  std::shared_ptr<FarDNS> dns_;
  std::mutex mu_;
  netip::AddrPort last_dst_;
};

// Joins the node's frames to a promiscuous stack with the handler: frames the node sends reach
// it, its packets come back as frames.
std::shared_ptr<component::ipstack::Stack> JoinFarSide(runtime::EventLoop& loop,
                                                       const std::shared_ptr<zt::testing::FakeNode>& node,
                                                       std::shared_ptr<component::ipstack::Handler> handler) {
  component::ipstack::Options po;
  po.promiscuous = true;
  po.clock = clock::System();
  auto peer = *component::ipstack::Stack::New(loop.GetExecutor(), po, std::move(handler));
  auto ex = loop.GetExecutor();
  node->SetOnSend([peer, ex](const zt::Frame& f) {
    auto payload = f.payload;
    asio::post(ex, [peer, payload] { peer->Input(payload); });
  });
  std::weak_ptr<zt::testing::FakeNode> wn = node;
  peer->SetOutput([wn](std::span<const uint8_t> p) {
    auto n = wn.lock();
    if (!n || p.empty()) return;
    zt::Frame f;
    f.network = kNet;
    f.ether_type = (p[0] >> 4) == 6 ? 0x86dd : 0x0800;
    f.payload.assign(p.begin(), p.end());
    n->Inject(std::move(f));
  });
  return peer;
}

// Writes msg on the connection and reads back as much, then closes it.
asio::awaitable<Result<std::string>> EchoRoundTrip(constant::ConnPtr conn, std::string m) {
  auto w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  if (!w) co_return Fail(w.error());
  std::string got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < m.size()) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return Fail(n.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)conn->Close();
  co_return got;
}

TEST_F(ZeroTierTest, TcpThroughTheNodeReachesALoopbackEchoServer) {
  EchoServer echo;
  auto z = MustMake();
  Start(z);
  auto node = lib->Node();
  auto handler = std::make_shared<ForwardToLoopback>(loop.GetExecutor(), echo.port());
  auto peer = JoinFarSide(loop, node, handler);
  node->Deliver(Cfg({"10.147.17.5/24"}, 1400));
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady; }));

  // An IPv4-mapped destination is dialled as IPv4.
  auto c = Dial(z, "::ffff:10.147.17.9", 7, 5s);
  ASSERT_TRUE(c) << c.error().Text();
  const std::string msg(100000, 'z');
  auto io = On(EchoRoundTrip(*c, msg));
  ASSERT_TRUE(io) << io.error().Text();
  EXPECT_EQ(*io, msg);
  EXPECT_EQ(echo.accepted, 1);
  EXPECT_EQ(handler->LastDst(), "10.147.17.9:7");
  EXPECT_GT(lib->Link()->sent, 0);
  // A destination outside the network is refused by the IP link.
  auto off = Dial(z, "192.0.2.1", 7, 1s);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "ZeroTier destination 192.0.2.1 is not on network 8056c2e21c000001");
  (void)z->Close();
  (void)peer->Close();
}

// A destination by name: host set, and the IP the engine may have found for it.
constant::Metadata ByNameTo(const std::string& host, uint16_t port, const std::string& engine_ip = "") {
  constant::Metadata m;
  m.host = host;
  m.dst_port = port;
  if (!engine_ip.empty()) m.dst_ip = *netip::ParseAddr(engine_ip);
  return m;
}

// With remote-dns-resolve, a dial by name asks the DNS server inside the network, through the
// node, and reaches the address it gave; the answer is cached; the name wins over an IP the
// engine found elsewhere.
TEST_F(ZeroTierTest, NamesResolveThroughTheNetwork) {
  EchoServer echo;
  auto far = std::make_shared<FarDNS>();
  auto z = MustMake(R"("remote-dns-resolve":true,"dns":["10.147.17.53"])");
  Start(z);
  EXPECT_EQ(z->OwnResolver(), nullptr) << "no resolver before a configuration";
  auto node = lib->Node();
  auto handler = std::make_shared<ForwardToLoopback>(loop.GetExecutor(), echo.port(), far);
  auto peer = JoinFarSide(loop, node, handler);
  node->Deliver(Cfg({"10.147.17.5/24"}, 1400));
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady; }));
  ASSERT_NE(z->OwnResolver(), nullptr);

  auto c = On(DialTask(z, ByNameTo("printer.zt", 7), 5s));
  ASSERT_TRUE(c) << c.error().Text();
  const std::string msg(20000, 'n');
  auto io = On(EchoRoundTrip(*c, msg));
  ASSERT_TRUE(io) << io.error().Text();
  EXPECT_EQ(*io, msg);
  EXPECT_EQ(echo.accepted, 1);
  EXPECT_EQ(handler->LastDst(), "10.147.17.9:7");
  EXPECT_EQ(far->a, 1);
  EXPECT_EQ(far->aaaa, 0) << "no AAAA question on a network without IPv6 addresses";
  EXPECT_EQ(far->Servers(), std::vector<std::string>{"10.147.17.53:53"});

  // The engine's own answer (off the network) is not used, and the name is answered from the
  // cache: no second question.
  handler->Forget();
  auto again = On(DialTask(z, ByNameTo("printer.zt", 8, "192.0.2.1"), 5s));
  ASSERT_TRUE(again) << again.error().Text();
  (void)(*again)->Close();
  EXPECT_EQ(handler->LastDst(), "10.147.17.9:8");
  EXPECT_EQ(far->a, 1);

  // A name the server does not know fails the dial; UDP destinations resolve the same way.
  auto missing = On(DialTask(z, ByNameTo("nowhere.zt", 7), 5s));
  EXPECT_FALSE(missing);
  constant::Metadata udp = ByNameTo("printer.zt", 53);
  auto resolved = On([](std::shared_ptr<ZeroTier> zz, constant::Metadata m) -> asio::awaitable<Result<std::string>> {
    auto s = co_await zz->ResolveUDP(context::Background(), m);
    if (!s) co_return Fail(s.error());
    co_return m.dst_ip.String();
  }(z, udp));
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(*resolved, "10.147.17.9");

  // The resolver goes with the device.
  node->SetState(kNet, zt::NetworkState{true, zt::NetworkStatus::kAccessDenied, std::nullopt, ""});
  node->Raise(zt::EventKind::kAccessDenied, kNet);
  ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kFailed; }));
  EXPECT_EQ(z->OwnResolver(), nullptr);
  (void)z->Close();
  (void)peer->Close();
}

// AAAA answers are asked for only when the network assigned an IPv6 address; the servers are
// the `dns` option's, else the controller's (a port of 0 meaning the default one), and there is
// no resolver without remote-dns-resolve.
TEST_F(ZeroTierTest, WhichServersAndWhetherIPv6) {
  struct Row {
    std::string name, options;
    std::vector<std::string> addresses;
    std::vector<std::string> controller_dns;
    bool resolver;
    std::string dialled;  // "error: ..." for a failed dial
    std::vector<std::string> servers;
    int aaaa;
  } rows[] = {
      {"ipv4 network", R"("remote-dns-resolve":true,"dns":["10.147.17.53"])", {"10.147.17.5/24"}, {}, true,
       "10.147.17.9:7", {"10.147.17.53:53"}, 0},
      {"dual-stack network", R"("remote-dns-resolve":true,"dns":["10.147.17.53"])",
       {"10.147.17.5/24", "fd7a::5/64"}, {}, true, "10.147.17.9:7", {"10.147.17.53:53", "10.147.17.53:53"}, 1},
      {"ipv6 wanted on an ipv4 network", R"("remote-dns-resolve":true,"dns":["10.147.17.53"],"ip-version":"ipv6")",
       {"10.147.17.5/24"}, {}, true, "error: ipv6 disabled", {}, 0},
      {"controller server", R"("remote-dns-resolve":true)", {"10.147.17.5/24"}, {"10.147.17.53:0"}, true,
       "10.147.17.9:7", {"10.147.17.53:53"}, 0},
      {"controller server with a port", R"("remote-dns-resolve":true)", {"10.147.17.5/24"},
       {"10.147.17.54:5353"}, true, "10.147.17.9:7", {"10.147.17.54:5353"}, 0},
      {"option servers win", R"("remote-dns-resolve":true,"dns":["10.147.17.54:5353"])", {"10.147.17.5/24"},
       {"10.147.17.53:0"}, true, "10.147.17.9:7", {"10.147.17.54:5353"}, 0},
      {"no servers at all", R"("remote-dns-resolve":true)", {"10.147.17.5/24"}, {}, false, "", {}, 0},
      {"switch off", R"("dns":["10.147.17.53"])", {"10.147.17.5/24"}, {"10.147.17.53:0"}, false, "", {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EchoServer echo;
    auto far = std::make_shared<FarDNS>();
    lib = std::make_shared<FakeLibrary>();
    auto z = MustMake(row.options + R"(,"state-dir":"zt-)" + std::to_string(&row - rows) + "\"");
    ASSERT_TRUE(z);
    Start(z);
    auto node = lib->Node();
    auto handler = std::make_shared<ForwardToLoopback>(loop.GetExecutor(), echo.port(), far);
    auto peer = JoinFarSide(loop, node, handler);
    auto cfg = Cfg(row.addresses, 1400);
    for (const auto& d : row.controller_dns) cfg.dns.push_back(*netip::ParseAddrPort(d));
    node->Deliver(cfg);
    ASSERT_TRUE(WaitFor([&] { return z->CurrentState() == State::kReady; }));
    EXPECT_EQ(z->OwnResolver() != nullptr, row.resolver);
    if (!row.dialled.empty()) {
      auto c = On(DialTask(z, ByNameTo("printer.zt", 7), 5s));
      if (row.dialled.rfind("error: ", 0) == 0) {
        ASSERT_FALSE(c);
        EXPECT_NE(c.error().Text().find(row.dialled.substr(7)), std::string::npos) << c.error().Text();
      } else {
        ASSERT_TRUE(c) << c.error().Text();
        (void)(*c)->Close();
        EXPECT_EQ(handler->LastDst(), row.dialled);
      }
    }
    EXPECT_EQ(far->Servers(), row.servers);
    EXPECT_EQ(far->aaaa, row.aaaa);
    (void)z->Close();
    (void)peer->Close();
  }
}

class NameAddr final : public netip::NetAddr {
 public:
  std::string Network() const override { return "udp"; }
  std::string String() const override { return "printer.zt:53"; }
  std::optional<std::string> AddrString() const override { return "printer.zt"; }
};

TEST_F(ZeroTierTest, GuardedUdpSends) {
  auto z = MustMake(R"("udp":true)");
  MakeReady(z, Cfg({"10.147.17.5/24"}));
  auto pc = Listen(z);
  ASSERT_TRUE(pc) << pc.error().Text();
  auto send = [&](const netip::NetAddr& a) {
    return On([](constant::PacketConnPtr p, const netip::NetAddr& to) -> asio::awaitable<Result<size_t>> {
      const std::string m = "ping";
      co_return co_await p->WriteTo(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), to);
    }(*pc, a));
  };
  const netip::SockAddr on_net("udp", *netip::ParseAddrPort("10.147.17.9:53"));
  const netip::SockAddr off_net("udp", *netip::ParseAddrPort("192.0.2.1:53"));
  EXPECT_TRUE(send(on_net));
  auto name = send(NameAddr());
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "invalid ZeroTier UDP destination printer.zt:53");
  auto off = send(off_net);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "ZeroTier destination 192.0.2.1 is not on network 8056c2e21c000001");
  // The stack is replaced (new MTU): the old socket refuses every later packet.
  auto dev = z->Device();
  lib->Node()->Deliver(Cfg({"10.147.17.5/24"}, 1500));
  ASSERT_TRUE(WaitFor([&] { return z->Device() && z->Device() != dev; }));
  auto stale = send(on_net);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "ZeroTier stack changed while packet connection was active");
  (void)(*pc)->Close();
}

// ---- the state store ----

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ZeroTierTest, StateStoreWritesWholeObjectsOnly) {
  zt::StateFS store((home / "state").string(), "zt");
  // Names: '/'-separated relative paths only.
  for (const char* bad : {"", "/abs", "a/../b", "..", "a//b", "a\\b", "./a", "a/"}) {
    EXPECT_FALSE(store.WriteFile(bad, Bytes("x"), 0600)) << bad;
    EXPECT_FALSE(store.Read(bad)) << bad;
  }
  ASSERT_TRUE(store.WriteFile("networks.d/8056c2e21c000001.conf", Bytes("conf"), 0600));
  struct stat st {};
  ASSERT_EQ(::stat((home / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home / "state/networks.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home / "state/networks.d/8056c2e21c000001.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = store.Read("networks.d/8056c2e21c000001.conf");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "conf");
  EXPECT_FALSE(store.Read("identity.public")) << "a missing object reads as an error";

  // A write that fails half-way leaves the old object whole and no temporary file.
  ASSERT_TRUE(store.WriteFile("identity.secret", Bytes("OLD SECRET"), 0600));
  const std::string big(1 << 20, 'n');
  store.after_piece = [](size_t done) -> Status {
    if (done >= 65536) return Fail("disk full");
    return Ok();
  };
  {
    log::testing::LogRecorder rec;
    auto s = store.WriteFile("identity.secret", Bytes(big), 0600);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "disk full");
    EXPECT_EQ(rec.With("[ZeroTier](zt) unable to write state object identity.secret: disk full").size(), 1u);
  }
  EXPECT_EQ(ReadFile(home / "state/identity.secret"), "OLD SECRET");
  EXPECT_EQ(Names(home / "state"), (std::vector<std::string>{"identity.secret", "networks.d"}));

  // The process dies in the middle of a write: the object is still the old one, whole.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    store.after_piece = [](size_t done) -> Status {
      if (done >= 3 * 65536) ::_exit(0);
      return Ok();
    };
    (void)store.WriteFile("identity.secret", Bytes(big), 0600);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child died in the middle of the write";
  EXPECT_EQ(ReadFile(home / "state/identity.secret"), "OLD SECRET");
  auto names = Names(home / "state");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].rfind(".tmp-identity.secret-", 0), 0u) << "only a stray temporary file is left";

  // A whole write replaces the object.
  store.after_piece = nullptr;
  ASSERT_TRUE(store.WriteFile("identity.secret", Bytes(big), 0600));
  EXPECT_EQ(ReadFile(home / "state/identity.secret"), big);
  ASSERT_TRUE(store.Remove("identity.secret"));
  EXPECT_FALSE(fs::exists(home / "state/identity.secret"));
}

}  // namespace
}  // namespace orvane::adapter::outbound
