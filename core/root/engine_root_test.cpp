#include "core/root/engine_root.h"
#include <array>
#include <atomic>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adapter/outbound/builtin.h"
#include "adapter/outboundgroup/kinds.h"
#include "adapter/proxy.h"
#include "component/ca/ca.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/inbound_type.h"
#include "ntp/service/service.h"
#include "config/config.h"
#include "listener/listener_testing.h"
#include "listener/tun/tun_testing.h"
#include "common/bufpool/bufpool.h"
#include "common/testsupport/ports_testing.h"
#include "common/testsupport/wait_testing.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "rules/common/base.h"
#include "rules/parser.h"
#include "tunnel/dns_dialer.h"
#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/mux/mux.h"
#include "component/dialer/dialer_testing.h"
#include "dns/dns_testing.h"
#include "hub/executor/executor_testing.h"
#include "transport/hysteria2/server.h"
#include "adapter/outbound/stack/tlsopts.h"
#include "common/net/pipe.h"
#include "component/tls/client/reality.h"
#include "transport/jls/jls.h"
#include "transport/restls/client.h"
#include "transport/shadowtls/client.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "component/dialer/socket.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "transport/v2ray-plugin/obfs.h"
#include "transport/websocket/websocket.h"

namespace velora::core {
namespace {

namespace dialer = orvane::component::dialer;

// Runs one engine call on the root's control loop and waits for its answer.
template <class T>
T OnControl(EngineRoot& root, Task<T> task) {
  return boost::asio::co_spawn(root.Runtime().Control().GetExecutor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

EngineRoot::Options SmallRoot() {
  return {.workers = 1, .blocking = 1, .clock = std::make_shared<orvane::clock::ManualClock>()};
}

// A temporary engine home holding config.yaml, made the process's home for the test.
struct Home {
  std::filesystem::path dir;
  explicit Home(const std::string& config_yaml) {
    char tmpl[] = "/tmp/engine-root-test-XXXXXX";
    dir = mkdtemp(tmpl);
    Write("config.yaml", config_yaml);
  }
  ~Home() { std::filesystem::remove_all(dir); }
  void Write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << text;
  }
};

// The root hands the same settings object to its dialer and to the engine: what a configuration
// update applies is what the next dial reads. A refused update changes nothing; before any
// configuration is applied there is nothing to update.
// A missing clock, or a missing part of the engine, is a construction error naming what is
// missing; nothing falls back to the system clock in silence.
TEST(EngineRoot, MissingClockOrPartIsAConstructionError) {
  namespace og = orvane::adapter::outboundgroup;
  orvane::runtime::WorkerPool workers(1);
  auto settings = std::make_shared<orvane::adapter::inbound::Settings>();
  struct Case {
    const char* name;
    std::function<void()> build;
    const char* error;
  } cases[] = {
      {"root", [] { EngineRoot root({.workers = 1, .blocking = 1}); }, "engine root: no clock given"},
      {"tunnel", [&] { (void)orvane::tunnel::NewTunnel({.workers = &workers}); },
       "tunnel: no clock given"},
      {"listener registry",
       [&] {
         orvane::listener::Registry r(workers, nullptr, settings, orvane::listener::auth::NewStore());
       },
       "listener registry: no clock given"},
      {"inbound sockets", [&] { orvane::adapter::inbound::ListenConfig lc(settings, nullptr); },
       "inbound listen config: no clock given"},
      {"executor", [] { orvane::hub::executor::Executor ex({}); }, "executor: no clock given"},
      {"proxy group",
       [] {
         og::GroupCommonOption o;
         o.name = "g";
         o.type = "select";
         (void)og::NewSelector(o, "", nullptr, {}, og::GroupEnv{});
       },
       "proxy group: no clock given"},
      {"proxy group without outbound parts",
       [] {
         og::GroupCommonOption o;
         o.name = "g";
         o.type = "select";
         (void)og::NewSelector(o, "", nullptr, {}, og::GroupEnv{.clock = orvane::clock::System()});
       },
       "proxy group: no outbound environment given"},
      {"engine",
       [] { (void)BuildEngineParts(EngineParts::FromRoot{.clock = orvane::clock::System()}); },
       "engine: no runtime given"},
      {"outbound", [] { (void)orvane::adapter::outbound::NewDirect(nullptr); },
       "outbound: no clock given"},
      {"outbound without a clock",
       [] {
         (void)orvane::adapter::outbound::NewReject(
             std::make_shared<orvane::adapter::outbound::Environment>());
       },
       "outbound: no clock given"},
      {"proxy",
       [] {
         (void)orvane::adapter::NewProxy(
             orvane::adapter::outbound::NewDirect(
                 orvane::adapter::outbound::testing::TestEnvironment()),
             {});
       },
       "proxy: no clock given"},
      {"cache file",
       [] { orvane::component::profile::cachefile::CacheFile f({.path = "/nonexistent/cache.db"}); },
       "cache file: no clock given"},
      {"dns resolver", [] { orvane::dns::Resolver r({}); }, "dns resolver: no clock given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build();
      ADD_FAILURE() << "built without it";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  workers.Stop();
}

// Every part an owner needs of the engine is required, and the refusal names it: from complete,
// test-sized parts (which build), each case takes one away.
// The client handshakes of the table below, on one end of a pipe.
orvane::net::Task<orvane::Result<orvane::net::ConnPtr>> WebsocketHandshake(
    orvane::net::ConnPtr conn) {
  orvane::transport::websocket::WebsocketConfig cfg{.host = "site.test", .path = "/"};
  co_return co_await orvane::transport::websocket::StreamWebsocketConn(
      orvane::context::Background(), std::move(conn), std::move(cfg));
}

orvane::net::Task<orvane::Result<orvane::net::ConnPtr>> V2rayPluginHandshake(
    orvane::net::ConnPtr conn) {
  orvane::transport::v2rayplugin::Option opt{.host = "site.test", .port = "80", .path = "/"};
  co_return co_await orvane::transport::v2rayplugin::NewV2rayObfs(orvane::context::Background(),
                                                                  std::move(conn), opt);
}

orvane::net::Task<orvane::Result<orvane::net::ConnPtr>> SocketDial(orvane::net::ConnPtr) {
  dialer::SocketDialer socket_dialer;
  co_return co_await socket_dialer.DialContext(
      orvane::context::Background(), "tcp", orvane::netip::MustParseAddrPort("127.0.0.1:1"));
}

orvane::net::Task<orvane::Result<orvane::net::ConnPtr>> HttpMaskTunnel(orvane::net::ConnPtr conn) {
  orvane::transport::sudoku::httpmask::TunnelDialOptions o;
  o.mode = "stream";
  o.dial_context = [conn](const orvane::context::Context&, std::string, std::string)
      -> orvane::net::Task<orvane::Result<orvane::net::ConnPtr>> { co_return conn; };
  co_return co_await orvane::transport::sudoku::httpmask::DialTunnel(
      orvane::context::Background(), "site.test:80", std::move(o));
}

orvane::net::Task<orvane::Result<orvane::net::ConnPtr>> JlsHandshake(
    orvane::net::ConnPtr conn, orvane::transport::jls::ClientDeps deps) {
  auto cfg = orvane::transport::jls::NewClientConfig("site.test", "user", "pw", std::nullopt);
  if (!cfg) co_return orvane::Fail(cfg.error());
  co_return co_await orvane::transport::jls::NewClient(orvane::context::Background(),
                                                       std::move(conn), &*cfg, deps);
}

orvane::net::Task<orvane::Result<orvane::net::ConnPtr>> RealityHandshake(
    orvane::net::ConnPtr conn, orvane::component::tls::client::RealityDeps deps,
    orvane::component::tls::client::HelloID id) {
  orvane::component::tls::client::RealityConfig config;
  auto r = co_await orvane::component::tls::client::GetRealityConn(
      orvane::context::Background(), std::move(conn), "site.test", config, id, std::move(deps));
  if (!r) co_return orvane::Fail(r.error());
  co_return orvane::net::ConnPtr(*r);
}

TEST(EngineRoot, EachRequiredPartIsRefusedByName) {
  namespace ob = orvane::adapter::outbound;
  namespace ex = orvane::hub::executor;
  namespace hy2 = orvane::transport::hysteria2;
  ex::testing::TestEngine engine;
  auto executor_without = [&engine](std::function<void(ex::Deps&)> drop) {
    return std::function<void()>([&engine, drop] {
      auto d = engine.Parts();
      if (drop) drop(d);
      ex::Executor executor(std::move(d));
    });
  };
  auto outbound_without = [](std::function<void(ob::Environment&)> drop) {
    return std::function<void()>([drop] {
      auto env = ob::testing::TestEnvironment();
      if (drop) drop(*env);
      (void)ob::NewDirect(env);
    });
  };
  auto hysteria2_server_without_clock = [](bool drop) {
    return std::function<void()>([drop] {
      auto cfg = std::make_shared<hy2::ServerConfig>();
      if (!drop) cfg->clock = orvane::clock::System();
      hy2::Server server(cfg, nullptr);
    });
  };
  auto mux_without_clock = [](bool drop) {
    return std::function<void()>([drop] {
      orvane::transport::mux::ClientOptions o;
      if (!drop) o.clock = orvane::clock::System();
      ob::SmuxAdapter mux(ob::NewDirect(ob::testing::TestEnvironment()), std::move(o), false);
    });
  };
  namespace dns = orvane::dns;
  // A resolver front over a system resolver and a hosts file that lists nothing.
  using FrontDrop = std::function<void(dns::ResolverPtr&, dns::ResolverFront::Options&)>;
  auto front_without = [](FrontDrop drop) {
    return std::function<void()>([drop] {
      dns::ResolverPtr system =
          std::make_shared<dns::Resolver>(dns::Resolver::Parts{.clock = orvane::clock::System()});
      auto o = dns::testing::FrontOptions();
      if (drop) drop(system, o);
      dns::ResolverFront front(std::move(system), std::move(o));
    });
  };
  auto test_dialer_parts = [] {
    (void)dialer::NewDialer(dialer::testing::WithTestParts());
    orvane::tunnel::DNSDialer d(nullptr, nullptr, nullptr, "RULES",
                                dialer::testing::WithTestParts());
  };
  for (const auto& complete :
       {executor_without(nullptr), outbound_without(nullptr), hysteria2_server_without_clock(false),
        mux_without_clock(false), std::function<void()>(test_dialer_parts),
        front_without(nullptr)}) {
    EXPECT_NO_THROW(complete());
  }
  struct Case {
    const char* error;
    std::function<void()> build;
  } cases[] = {
      {"executor: no clock given", executor_without([](ex::Deps& d) { d.clock = nullptr; })},
      {"executor: no tunnel given", executor_without([](ex::Deps& d) { d.tunnel = nullptr; })},
      {"executor: no dns subsystem given", executor_without([](ex::Deps& d) { d.dns = nullptr; })},
      {"executor: no resolver front given",
       executor_without([](ex::Deps& d) { d.resolver = nullptr; })},
      {"executor: no auth store given", executor_without([](ex::Deps& d) { d.auth = nullptr; })},
      {"executor: no live general settings given",
       executor_without([](ex::Deps& d) { d.live = nullptr; })},
      {"executor: no provider executor given",
       executor_without([](ex::Deps& d) { d.provider_executor = nullptr; })},
      {"executor: no time service dialer given",
       executor_without([](ex::Deps& d) { d.ntp_dialer = nullptr; })},
      {"executor: no time service executor given",
       executor_without([](ex::Deps& d) { d.ntp_executor = nullptr; })},
      {"executor: no dialer tracker given",
       executor_without([](ex::Deps& d) { d.dialer_tracker = nullptr; })},
      {"executor: no cache file given", executor_without([](ex::Deps& d) { d.cache = nullptr; })},
      {"executor: no trust pool given", executor_without([](ex::Deps& d) { d.trust = nullptr; })},
      {"executor: no time service given", executor_without([](ex::Deps& d) { d.time = nullptr; })},
      {"executor: no quic switches given", executor_without([](ex::Deps& d) { d.quic = nullptr; })},
      {"executor: no http settings given", executor_without([](ex::Deps& d) { d.http = nullptr; })},
      {"executor: no dashboard fetch given",
       executor_without([](ex::Deps& d) { d.ui_fetch = nullptr; })},
      {"executor: no home directory given",
       executor_without([](ex::Deps& d) { d.home_dir = nullptr; })},
      {"outbound: no clock given", outbound_without([](ob::Environment& e) { e.clock = nullptr; })},
      {"outbound: no default resolver given",
       outbound_without([](ob::Environment& e) { e.default_resolver = nullptr; })},
      {"outbound: no direct resolver given",
       outbound_without([](ob::Environment& e) { e.direct_resolver = nullptr; })},
      {"outbound: no proxy-server resolver given",
       outbound_without([](ob::Environment& e) { e.proxy_server_resolver = nullptr; })},
      {"outbound: no dns service given",
       outbound_without([](ob::Environment& e) { e.dns = nullptr; })},
      {"outbound: no dialer tracker given",
       outbound_without([](ob::Environment& e) { e.tracker = nullptr; })},
      {"outbound: no dial settings given",
       outbound_without([](ob::Environment& e) { e.dial_settings = nullptr; })},
      {"dialer: no clock given",
       [] { (void)dialer::NewDialer({dialer::WithSettings(std::make_shared<dialer::Settings>())}); }},
      {"dialer: no dial settings given",
       [] { (void)dialer::NewDialer({dialer::WithClock(orvane::clock::System())}); }},
      {"dns dialer: no dial settings given",
       [] {
         orvane::tunnel::DNSDialer d(nullptr, nullptr, nullptr, "RULES",
                                     {dialer::WithClock(orvane::clock::System())});
       }},
      {"hysteria2 server: no clock given", hysteria2_server_without_clock(true)},
      {"mux: no clock given", mux_without_clock(true)},
      {"resolver front: no system resolver given",
       front_without([](dns::ResolverPtr& r, dns::ResolverFront::Options&) { r = nullptr; })},
      {"resolver front: no system hosts file given",
       front_without([](dns::ResolverPtr&, dns::ResolverFront::Options& o) {
         o.system_hosts = nullptr;
       })},
      {"shadow-tls: no browser-hello words given",
       [] {
         (void)orvane::transport::shadowtls::MakeHandshake(
             std::make_shared<orvane::component::ca::ClientConfig>(), 3, "chrome", nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      c.build();
      ADD_FAILURE() << "built without it";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }

  // The parts whose builders (or handshakes) answer with an error: the refusal, by name, before
  // anything is sent, never a check against the system's roots or a hello of no browser.
  namespace tc = orvane::component::tls::client;
  namespace ca = orvane::component::ca;
  namespace restls = orvane::transport::restls;
  namespace stls = orvane::transport::shadowtls;
  const auto words = std::make_shared<tc::Fingerprints>([] { return uint64_t{1}; });
  const auto pool = std::make_shared<ca::CertPool>();
  const auto system_clock = orvane::clock::System();
  // Runs a handshake over one end of a pipe whose other end is never read: a refusal is the
  // only way it ends at once.
  auto handshake = [system_clock](auto start) {
    return [system_clock, start]() -> std::string {
      boost::asio::io_context io;
      auto ends = orvane::net::Pipe(io.get_executor(), system_clock, 1 << 16);
      auto done = boost::asio::co_spawn(io, start(ends.first), boost::asio::use_future);
      io.run_for(std::chrono::seconds(10));
      if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "hangs";
      auto out = done.get();
      return out ? std::string() : out.error().Text();
    };
  };
  auto restls_config = [words, pool, system_clock](bool roots, bool clock) {
    return [=]() -> std::string {
      auto c = restls::NewRestlsConfig("site.test", "pw", "tls13", "", "chrome", words.get(),
                                       roots ? pool : nullptr, clock ? system_clock : nullptr);
      return c ? std::string() : c.error().Text();
    };
  };
  auto restls_options = [words, pool, system_clock](bool browser_words) {
    return [=]() -> std::string {
      ob::RestlsOptions o;
      o.version_hint = "tls13";
      auto c = o.Parse("site.test", "chrome", browser_words ? words.get() : nullptr, pool,
                       system_clock);
      return c ? std::string() : c.error().Text();
    };
  };
  auto jls_client = [&handshake, words, pool, system_clock](bool roots, bool browser_words) {
    return handshake([=](orvane::net::ConnPtr conn) {
      return JlsHandshake(std::move(conn), {.clock = system_clock,
                                            .roots = roots ? pool : nullptr,
                                            .fingerprints = browser_words ? words : nullptr,
                                            .random = nullptr});
    });
  };
  // The engine's REALITY parts, one dropped.
  auto reality_client = [&handshake, words, pool, system_clock](
                            std::function<void(tc::RealityDeps&)> drop) {
    return handshake([=](orvane::net::ConnPtr conn) {
      tc::RealityDeps deps{.clock = system_clock,
                           .roots = pool,
                           .random = [] { return uint64_t{3}; },
                           .spawn = tc::RealitySpawn(conn->GetExecutor()),
                           .sleep = tc::RealitySleep(system_clock)};
      drop(deps);
      return RealityHandshake(std::move(conn), std::move(deps), *words->GetFingerprint("chrome"));
    });
  };
  auto shadowtls_client = [words, system_clock](bool browser_words) {
    return [=]() -> std::string {
      stls::ShadowTLSOption opt;
      opt.host = "site.test";
      opt.version = 3;
      auto c = stls::NewClientFromOption(
          &opt, stls::ClientDeps{.trust = std::make_shared<ca::TrustStore>(),
                                 .clock = system_clock,
                                 .fingerprints = browser_words ? words : nullptr});
      return c ? std::string() : c.error().Text();
    };
  };
  // An HTTP or mixed port on loopback, its environment without the trust pool.
  orvane::runtime::WorkerPool listener_workers{1};
  auto listener_without_trust = [&listener_workers, system_clock](bool mixed) {
    return [&listener_workers, system_clock, mixed]() -> std::string {
      namespace ln = orvane::listener;
      auto settings = std::make_shared<orvane::adapter::inbound::Settings>();
      const ln::Env env{&listener_workers, settings, ln::auth::NewStore(), {}, system_clock};
      const ln::AuthServer cfg{.enable = true, .listen = "127.0.0.1:0"};
      const orvane::adapter::inbound::ListenConfig lc(settings, system_clock);
      auto l = mixed ? ln::mixed::New(env, lc, cfg, nullptr) : ln::http::New(env, lc, cfg, nullptr);
      if (!l) return l.error().Text();
      (void)(*l)->Close();
      return "";
    };
  };
  for (const auto& complete : std::initializer_list<std::function<std::string()>>{
           restls_config(true, true), restls_options(true), shadowtls_client(true)}) {
    EXPECT_EQ(complete(), "");
  }
  struct Refusal {
    const char* error;
    std::function<std::string()> build;
  } refusals[] = {
      {"restls: no trust pool given", restls_config(false, true)},
      {"restls: no clock given", restls_config(true, false)},
      {"restls: no browser-hello words given", restls_options(false)},
      {"jls: no trust pool given", jls_client(false, true)},
      {"jls: no browser-hello words given", jls_client(true, false)},
      {"reality: no trust pool given",
       reality_client([](tc::RealityDeps& d) { d.roots = nullptr; })},
      {"reality: no random source given",
       reality_client([](tc::RealityDeps& d) { d.random = nullptr; })},
      {"reality: no spawn given", reality_client([](tc::RealityDeps& d) { d.spawn = nullptr; })},
      {"reality: no sleep given", reality_client([](tc::RealityDeps& d) { d.sleep = nullptr; })},
      {"shadow-tls: no browser-hello words given", shadowtls_client(false)},
      {"websocket: no clock given", handshake(WebsocketHandshake)},
      {"v2ray-plugin: no clock given", handshake(V2rayPluginHandshake)},
      {"httpmask: no clock given", handshake(HttpMaskTunnel)},
      {"socket dialer: no clock given", handshake(SocketDial)},
      {"http listener: no trust pool given", listener_without_trust(false)},
      {"mixed listener: no trust pool given", listener_without_trust(true)},
      {"socket listener: no clock given",
       []() -> std::string {
         boost::asio::io_context io;
         auto r = dialer::ListenConfig{}.ListenPacket(orvane::context::Background(),
                                                      io.get_executor(), "udp", "127.0.0.1:0");
         return r ? std::string() : r.error().Text();
       }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(r.build(), r.error);
  }
}

TEST(EngineRoot, UpdatesReachTheSettingsTheDialerReads) {
  EngineRoot root(SmallRoot());
  auto before_level = orvane::log::Level();
  ASSERT_EQ(root.Dialer()->Opt.settings.get(), &root.DialSettings());
  ASSERT_EQ(root.Dialer()->Opt.resolver, root.ProxyServerResolver());
  EXPECT_EQ(root.DialSettings().ProxyServerHostResolver(), root.ProxyServerResolver());

  UpdateParams ok;
  ok.tcp_concurrent = true;
  auto early = OnControl(root, root.GetEngine().UpdateConfig(ok));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "config is not applied");

  Home home("log-level: " + std::string(orvane::log::String(before_level)) + "\n");
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetupConfig({})));

  UpdateParams refused;
  refused.tcp_concurrent = true;
  refused.log_level = "loud";
  auto s = OnControl(root, root.GetEngine().UpdateConfig(refused));
  ASSERT_FALSE(s);
  EXPECT_FALSE(root.DialSettings().TcpConcurrent()) << "nothing of a refused update is applied";
  EXPECT_EQ(orvane::log::Level(), before_level);

  ok.find_process_mode = "off";
  ok.mode = "global";
  ok.ipv6 = false;
  ASSERT_TRUE(OnControl(root, root.GetEngine().UpdateConfig(ok)));
  EXPECT_TRUE(root.DialSettings().TcpConcurrent());
  EXPECT_EQ(root.Tunnel()->GetFindProcessMode(), orvane::tunnel::FindProcessMode::kOff);
  EXPECT_EQ(root.Tunnel()->Mode(), orvane::tunnel::TunnelMode::kGlobal);
  EXPECT_TRUE(root.Dns()->DisableIPv6()) << "the resolvers keep ipv6 inverted";
  ok = {};
  ok.ipv6 = true;
  ASSERT_TRUE(OnControl(root, root.GetEngine().UpdateConfig(ok)));
  EXPECT_FALSE(root.Dns()->DisableIPv6());

  // authentication: entries without a colon are kept in the record but make no user; any user
  // installs an authenticator, and an empty list removes it.
  UpdateParams users;
  users.authentication = std::vector<std::string>{"u:p:q", "nocolon"};
  ASSERT_TRUE(OnControl(root, root.GetEngine().UpdateConfig(users)));
  auto auth = root.DefaultAuthStore()->Authenticator();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->Verify("u", "p:q")) << "the password keeps the second colon";
  EXPECT_EQ(root.GetEngine().Current()->general.inbound.authentication.size(), 2u);
  EXPECT_TRUE(root.GetEngine().Current()->general.inbound.skip_auth_prefixes.empty());
  users.authentication = std::vector<std::string>{};
  ASSERT_TRUE(OnControl(root, root.GetEngine().UpdateConfig(users)));
  EXPECT_FALSE(root.DefaultAuthStore()->Authenticator());
  EXPECT_EQ(root.GetEngine().Current()->general.mode, orvane::tunnel::TunnelMode::kGlobal)
      << "the applied record follows";
}

// A profile applied through the engine: the tunnel runs, users reach the fixed ports' store, the
// application's selection replaces the group's first member, and each provider that loads is
// reported once while one that fails is not.
TEST(EngineRoot, SetupConfigAppliesTheProfile) {
  EngineRoot root(SmallRoot());
  Home home(
      "log-level: debug\n"
      "sniffer: {enable: true, sniff: {HTTP: {ports: [80]}}}\n"
      "authentication: [\"u:p\"]\n"
      "proxies:\n"
      "  - {name: a, type: http, server: 127.0.0.1, port: 1}\n"
      "  - {name: b, type: http, server: 127.0.0.1, port: 2}\n"
      "proxy-providers:\n"
      "  good: {type: file, path: ./providers/good.yaml}\n"
      "  bad: {type: file, path: ./providers/missing.yaml}\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, proxies: [a, b]}\n"
      "rules:\n"
      "  - MATCH,G\n");
  home.Write("providers/good.yaml",
             "proxies:\n  - {name: c, type: http, server: 127.0.0.1, port: 3}\n");
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> loaded;
  root.GetEngine().SetHooks(EngineHooks{.loaded = [&](const std::string& name) {
    std::lock_guard lk(mu);
    loaded.insert(name);
    cv.notify_all();
  }});
  orvane::log::testing::LogRecorder rec;
  EXPECT_EQ(root.Tunnel()->GetStatus(), orvane::tunnel::TunnelStatus::kSuspend);
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  SetupParams params;
  params.selected_map = {{"G", "b"}, {"nothing", "a"}};
  auto s = OnControl(root, root.GetEngine().SetupConfig(params));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(root.Tunnel()->GetStatus(), orvane::tunnel::TunnelStatus::kRunning);
  EXPECT_TRUE(rec.WaitFor("Sniffer is loaded and working"));

  auto auth = root.DefaultAuthStore()->Authenticator();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->Verify("u", "p"));

  auto proxies = OnControl(root, root.GetEngine().Proxies());
  ASSERT_TRUE(proxies);
  const auto& table = proxies->as_object().at("proxies").as_object();
  EXPECT_EQ(table.at("G").as_object().at("now"), json::value("b"));
  EXPECT_TRUE(OnControl(root, root.GetEngine().ChangeProxy("G", "a")));
  EXPECT_EQ(OnControl(root, root.GetEngine().ChangeProxy("G", "zz")).error().Text(),
            "proxy not exist");

  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return loaded.count("good") == 1; });
  }
  EXPECT_TRUE(rec.WaitFor("initial proxy provider bad error", true));
  std::lock_guard lk(mu);
  EXPECT_EQ(loaded.count("good"), 1u);
  EXPECT_EQ(loaded.count("bad"), 0u);
}

// Counts the resets of its pooled upstream connections.
class CountingClient final : public orvane::dns::Client {
 public:
  std::string Address() const override { return "counting"; }
  orvane::dns::Task<orvane::Result<orvane::dns::Msg>> ExchangeContext(
      const orvane::context::Context&, const orvane::dns::Msg&) override {
    co_return orvane::Fail("not asked");
  }
  void ResetConnection() override { ++resets; }
  std::atomic<int> resets{0};
};

// resetConnections reaches the resolvers in force: each of the installed set drops its pooled
// upstream connections, once per call.
TEST(EngineRoot, ResetConnectionsDropsTheResolversPooledConnections) {
  EngineRoot root(SmallRoot());
  auto main = std::make_shared<CountingClient>();
  auto proxy = std::make_shared<CountingClient>();
  orvane::dns::Resolvers installed;
  installed.Main =
      std::make_shared<orvane::dns::Resolver>(orvane::dns::Resolver::Parts{.main = {main}, .clock = orvane::clock::System()});
  installed.ProxyResolver =
      std::make_shared<orvane::dns::Resolver>(orvane::dns::Resolver::Parts{.main = {proxy}, .clock = orvane::clock::System()});
  root.Dns()->Install(std::make_shared<const orvane::dns::Resolvers>(installed));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(OnControl(root, root.GetEngine().ResetConnections()));
    EXPECT_EQ(main->resets.load(), i);
    EXPECT_EQ(proxy->resets.load(), i);
  }
}

// forceGc gives back what the workers hold too: blocks a worker released sit in its own cache,
// out of the pool's shared lists, until the release pass has each worker hand them over (the pool
// then keeps a cache's worth of each class for reuse and frees the rest).
TEST(EngineRoot, ForceGcTakesTheWorkersCachedBlocks) {
  EngineRoot::Options options = SmallRoot();
  options.workers = 2;
  EngineRoot root(options);
  constexpr int kPerWorker = 3;
  constexpr std::ptrdiff_t kSize = 2048;
  const int cls = orvane::bufpool::ClassOf(kSize);
  auto& workers = root.Runtime().Workers();
  auto release_on = [](boost::asio::any_io_executor ex) {
    auto task = []() -> Task<void> {
      std::vector<orvane::bufpool::Block> blocks;
      for (int i = 0; i < kPerWorker; ++i) blocks.push_back(orvane::bufpool::Get(kSize));
      for (auto& b : blocks) (void)orvane::bufpool::Put(std::move(b));
      co_return;
    };
    boost::asio::co_spawn(ex, task(), boost::asio::use_future).get();
  };
  const size_t before = orvane::bufpool::Default().FreeCount(cls);
  for (size_t i = 0; i < workers.Size(); ++i) release_on(workers.At(i).GetExecutor());
  EXPECT_EQ(orvane::bufpool::Default().FreeCount(cls), before)
      << "the blocks are in the workers' caches";
  ASSERT_TRUE(OnControl(root, root.GetEngine().ForceGC()));
  EXPECT_EQ(orvane::bufpool::Default().FreeCount(cls), before + 2 * kPerWorker);
}

// A fault in a task on any of the root's loops reaches the engine log, not just stderr.
TEST(EngineRoot, FaultsOfItsTasksGoToTheEngineLog) {
  EngineRoot root(SmallRoot());
  auto sub = orvane::log::Subscribe();
  orvane::runtime::Spawn(
      root.Runtime().Workers().Next(), []() -> Task<void> { throw std::logic_error("broken"); },
      "probe");
  std::optional<orvane::log::Event> ev;
  while ((ev = sub->Receive())) {
    if (ev->payload.rfind("fault in task probe: broken\n", 0) == 0) break;
  }
  orvane::log::UnSubscribe(sub);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, orvane::log::LogLevel::kError);
}

// The root's listener registry reads the root's inbound settings: with no LAN address allowed the
// mixed port closes every client unanswered, once loopback is allowed it answers a SOCKS5 greeting.
TEST(EngineRoot, ListenersReadTheRootsInboundSettings) {
  EngineRoot root(SmallRoot());
  auto tunnel = std::make_shared<orvane::listener::testing::RecordingTunnel>();
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    root.Listeners().ReCreateMixed(ntohs(a.sin_port), tunnel);
    port = root.Listeners().GetPorts().mixed_port;
  }
  ASSERT_GT(port, 0);
  auto greet = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char hello[] = {5, 1, 0};
      (void)!::send(fd, hello, sizeof hello, 0);
      char b[8];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n > 0) got.assign(b, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  };
  EXPECT_EQ(greet(), "");
  root.InboundSettings().SetLanAllowedIPs({orvane::netip::MustParsePrefix("127.0.0.0/8")});
  EXPECT_EQ(greet(), std::string("\x05\x00", 2));
}

// The root's tunnel refuses traffic until a configuration lets it run, and the traffic rates tick
// on the root's clock.
TEST(EngineRoot, TunnelStartsSuspendedAndRatesTickOnTheRootClock) {
  auto clock = std::make_shared<orvane::clock::ManualClock>();
  EngineRoot root({.workers = 1, .blocking = 1, .clock = clock});
  ASSERT_TRUE(root.Tunnel());
  EXPECT_EQ(root.Tunnel()->GetStatus(), orvane::tunnel::TunnelStatus::kSuspend);
  EXPECT_FALSE(root.Tunnel()->IsHandle(orvane::constant::Type::kInner));

  auto ticker_waits = [&] {
    for (int i = 0; i < 1000000 && clock->Sleepers() == 0; ++i) std::this_thread::yield();
    return clock->Sleepers() >= 1;
  };
  ASSERT_TRUE(ticker_waits());
  root.Stats().AddUpload(1500, true);
  EXPECT_EQ(root.Stats().NowTraffic(false).up, 0);
  clock->Advance(std::chrono::seconds(1));
  // The tick writes the all-traffic and the proxied rates one after the other.
  for (int i = 0; i < 1000000 &&
                  (root.Stats().NowTraffic(false).up == 0 || root.Stats().NowTraffic(true).up == 0);
       ++i) {
    std::this_thread::yield();
  }
  EXPECT_EQ(root.Stats().NowTraffic(false).up, 1500);
  EXPECT_EQ(root.Stats().NowTraffic(true).up, 1500);
}

// The hosts table and IP4P reach the dialer through the root's DNS front; an apply with DNS on
// starts the server with the chain, an apply with DNS off stops it and clears the front.
TEST(EngineRoot, DnsApplyFillsTheFrontTheDialerReads) {
  EngineRoot root(SmallRoot());
  namespace dns = orvane::dns;
  auto hosts = std::make_shared<dns::HostsTable>();
  ASSERT_TRUE(hosts->Insert("hosted.example", *dns::NewHostValue({"127.0.0.9"})));
  dns::server::Settings s;
  s.hosts = hosts;
  s.ip4p_convert = true;
  ASSERT_TRUE(root.DnsSubsystem().Apply(s));

  auto ips = OnControl(root, root.Resolver()->LookupIP(orvane::context::Background(),
                                                       "hosted.example", dialer::Family::kAll));
  ASSERT_TRUE(ips) << ips.error().Text();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "127.0.0.9");
  auto convert = root.DialSettings().Load()->ip4p;
  ASSERT_TRUE(convert);
  EXPECT_EQ(convert(orvane::netip::MustParseAddrPort("[2001::1f90:c000:201]:1")).String(),
            "192.0.2.1:8080");

  int port = 0;
  for (int attempt = 0; attempt < 5 && !root.DnsSubsystem().DnsServer().UDPAddr(); ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    port = ntohs(a.sin_port);
    s.enable = true;
    s.use_hosts = true;
    s.enhanced_mode = orvane::constant::DNSMode::kFakeIP;
    s.listen = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(root.DnsSubsystem().Apply(s));
  }
  ASSERT_TRUE(root.DnsSubsystem().DnsServer().UDPAddr());
  auto e = root.Dns()->GetEnhancer();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->FakeIPEnabled());
  ASSERT_TRUE(root.Dns()->GetService());

  // A range too small is refused before the DNS part changes; the hosts table and the switches
  // are applied all the same.
  auto bad = s;
  bad.fake_ip_range = orvane::netip::MustParsePrefix("10.0.0.0/30");
  auto later = std::make_shared<dns::HostsTable>();
  ASSERT_TRUE(later->Insert("later.example", *dns::NewHostValue({"127.0.0.10"})));
  bad.hosts = later;
  bad.general_ipv6 = !s.general_ipv6;
  bad.ip4p_convert = false;
  auto st = root.DnsSubsystem().Apply(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ipnet don't have valid ip");
  EXPECT_EQ(root.Dns()->GetEnhancer(), e);
  EXPECT_EQ(root.Dns()->GetHosts(), later);
  EXPECT_EQ(root.Dns()->DisableIPv6(), s.general_ipv6);
  EXPECT_EQ(convert(orvane::netip::MustParseAddrPort("[2001::1f90:c000:201]:1")).String(),
            "[2001::1f90:c000:201]:1");

  // The tunnel asks the same enhancer: a fake IP without its record cannot be routed.
  orvane::constant::Metadata fake;
  fake.dst_ip = orvane::netip::MustParseAddr("198.18.3.3");
  fake.dst_port = 443;
  auto pre = root.Tunnel()->PreHandleMetadata(fake);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().Text(), "fake DNS record 198.18.3.3 missing");

  s.enable = false;
  ASSERT_TRUE(root.DnsSubsystem().Apply(s));
  EXPECT_TRUE(root.Tunnel()->PreHandleMetadata(fake)) << "no enhancer: nothing to look up";
  EXPECT_FALSE(root.DnsSubsystem().DnsServer().UDPAddr());
  EXPECT_FALSE(root.Dns()->GetEnhancer());
  EXPECT_FALSE(root.Dns()->GetService());
}

// The parse makes the fake-IP pool the apply will make: a range too small for one fails
// setupConfig with the pool's error instead of leaving the engine without DNS.
TEST(EngineRoot, FakeIPRangeTooSmallForAPoolFailsTheParse) {
  EngineRoot root(SmallRoot());
  Home home(
      "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 10.0.0.0/30, "
      "nameserver: [127.0.0.1]}\n");
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  auto s = OnControl(root, root.GetEngine().SetupConfig({}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ipnet don't have valid ip");
}

// store-fake-ip: the pool's mapping lives in the cache file, so a name keeps its fake address
// in the next engine on the same home (after the first one shut down); without it the next
// engine starts afresh.
TEST(EngineRoot, StoreFakeIPKeepsTheMappingInTheCacheFile) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "stored" : "in memory");
    Home home(std::string("profile: {store-fake-ip: ") + (store ? "true" : "false") +
              "}\n"
              "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, "
              "nameserver: [127.0.0.1]}\n");
    auto pool_of = [&](EngineRoot& root) {
      EXPECT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
      auto s = OnControl(root, root.GetEngine().SetupConfig({}));
      EXPECT_TRUE(s) << s.error().Text();
      auto e = root.DnsSubsystem().Enhancer();
      return e ? e->Pool() : nullptr;
    };
    orvane::netip::Addr second;
    {
      EngineRoot root(SmallRoot());
      auto pool = pool_of(root);
      ASSERT_TRUE(pool);
      pool->Lookup("first.example");
      second = pool->Lookup("second.example");
      // The engine's last step writes the pools' cursors.
      ASSERT_TRUE(OnControl(root, root.GetEngine().Shutdown()));
    }
    EngineRoot root(SmallRoot());
    auto pool = pool_of(root);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->Lookup("second.example") == second, store) << second.String();
  }
}

// The engine's resolvers by role: rule matching and the outbounds' destinations ask the main
// resolver (the front itself), DIRECT the direct one, proxy servers' names and the engine's own
// dials the proxy-server one. Upstreams that name a proxy, "RULES" or an interface dial through
// the tunnel's DNS dialer; the others directly.
TEST(EngineRoot, DnsRolesAndUpstreamDialersAreWired) {
  EngineRoot root(SmallRoot());
  Home home("mode: rule\n");
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetupConfig({})));
  const auto& outbound = root.GetEngine().ParseEnvironment().proxy_env.outbound;
  ASSERT_TRUE(outbound);
  EXPECT_EQ(outbound->default_resolver, root.Resolver());
  EXPECT_EQ(outbound->direct_resolver, root.DirectResolver());
  EXPECT_EQ(outbound->proxy_server_resolver, root.ProxyServerResolver());
  // Tailscale outbounds register their DNS transports where "tailscale://NAME" servers look.
  ASSERT_TRUE(outbound->tailscale_dns);
  EXPECT_EQ(outbound->tailscale_dns, root.DnsClientEnv()->tailscale);
  EXPECT_NE(root.DirectResolver(), root.Resolver());
  EXPECT_NE(root.ProxyServerResolver(), root.Resolver());

  for (std::string name : {"", "deadproxy", "RULES", "eth9"}) {
    orvane::dns::NameServer ns{"tcp", "127.0.0.1:53"};
    ns.ProxyName = name;
    auto d = root.DnsClientEnv()->dialer(nullptr, ns);
    EXPECT_EQ(dynamic_cast<orvane::tunnel::DNSDialer*>(d.get()) != nullptr, !name.empty())
        << "'" << name << "'";
  }
}

// A loopback port taken by a blocking listening socket (`port`, or one the kernel picks when it is
// 0); -1 when none could be opened.
int ListenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

orvane::constant::RulePtr Rule(std::string_view line) {
  auto p = orvane::rules::common::ParseRulePayload(line, true);
  auto r = orvane::rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
  EXPECT_TRUE(r) << line;
  return r ? *r : nullptr;
}

// The root's tunnel matches rules with the DNS front's hosts table (an alias is replaced by its
// target) and with the owner of the connection's local socket, found in the system's tables.
TEST(EngineRoot, RulesSeeTheFrontsHostsAndTheConnectionsProcess) {
  // The system hosts file the root is given lists a name of its own.
  Home files("");
  files.Write("hosts", "127.0.0.9 filehosted.example\n");
  auto options = SmallRoot();
  options.hosts_path = (files.dir / "hosts").string();
  EngineRoot root(options);
  namespace dns = orvane::dns;
  auto hosts = std::make_shared<dns::HostsTable>();
  ASSERT_TRUE(hosts->Insert("alias.example", *dns::NewHostValue({"hosted.example"})));
  ASSERT_TRUE(hosts->Insert("hosted.example", *dns::NewHostValue({"127.0.0.9"})));
  dns::server::Settings s;
  s.hosts = hosts;
  s.use_hosts = true;
  s.enable = true;  // use-system-hosts belongs to the dns section
  s.use_system_hosts = true;
  ASSERT_TRUE(root.DnsSubsystem().Apply(s));

  auto env = orvane::adapter::outbound::testing::TestEnvironment();
  root.Tunnel()->UpdateProxies(
      {{"DIRECT", orvane::adapter::NewProxy(orvane::adapter::outbound::NewDirect(env), orvane::adapter::testing::TestProxyDeps())},
       {"REJECT", orvane::adapter::NewProxy(orvane::adapter::outbound::NewReject(env), orvane::adapter::testing::TestProxyDeps())}},
      {});
  root.Tunnel()->UpdateRules(
      {Rule("IP-CIDR,127.0.0.9/32,REJECT,no-resolve"),
       Rule("PROCESS-NAME,velora_core_root_test,REJECT"), Rule("MATCH,DIRECT")},
      {}, {});
  root.Tunnel()->SetMode(orvane::tunnel::TunnelMode::kRule);
  auto decide = [&](orvane::constant::Metadata m) {
    auto d = OnControl(root, root.Tunnel()->ResolveMetadata(
                                 std::make_shared<orvane::constant::Metadata>(std::move(m))));
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    return d && d->proxy ? std::string(d->proxy->Name()) : std::string();
  };

  // The rule never resolves; only the hosts table can give the name its address.
  root.Tunnel()->SetFindProcessMode(orvane::tunnel::FindProcessMode::kOff);
  orvane::constant::Metadata byName;
  byName.net_work = orvane::constant::NetWork::kTCP;
  byName.host = "hosted.example";
  byName.dst_port = 80;
  EXPECT_EQ(decide(byName), "REJECT");
  byName.host = "other.example";
  EXPECT_EQ(decide(byName), "DIRECT");
  // A name only the system hosts file lists (unless DISABLE_SYSTEM_HOSTS turns the file off).
  byName.host = "filehosted.example";
  EXPECT_EQ(decide(byName),
            dns::ParseBoolEnv(std::getenv("DISABLE_SYSTEM_HOSTS")) ? "DIRECT" : "REJECT");
  // An alias is replaced by its target before matching.
  orvane::constant::Metadata alias = byName;
  alias.host = "alias.example";
  ASSERT_TRUE(root.Tunnel()->PreHandleMetadata(alias));
  EXPECT_EQ(alias.host, "hosted.example");
  EXPECT_EQ(decide(alias), "REJECT");

  // A connection of this very process: its local end names this test program.
  uint16_t port = 0;
  int server = ListenLoopback(port);
  ASSERT_GE(server, 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&a), &len), 0);
  orvane::constant::Metadata own;
  own.net_work = orvane::constant::NetWork::kTCP;
  own.src_ip = orvane::netip::MustParseAddr("127.0.0.1");
  own.src_port = ntohs(a.sin_port);
  own.dst_ip = orvane::netip::MustParseAddr("127.0.0.1");
  own.dst_port = port;
  root.Tunnel()->SetFindProcessMode(orvane::tunnel::FindProcessMode::kAlways);
  EXPECT_EQ(decide(own), "REJECT");
  root.Tunnel()->SetFindProcessMode(orvane::tunnel::FindProcessMode::kOff);
  EXPECT_EQ(decide(own), "DIRECT") << "no lookup when process finding is off";
  ::close(client);
  ::close(server);
}

// A connection through the root's mixed port and its tunnel reaches the application as one
// "request" event whose record is written when the event goes out.
TEST(EngineRoot, ConnectionsThroughItsListenersAreReportedToTheHost) {
  EngineRoot root(SmallRoot());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<boost::json::value()>> reports;
  root.ReportConnections([&](std::function<boost::json::value()> info) {
    std::lock_guard lock(mu);
    reports.push_back(std::move(info));
    cv.notify_all();
  });
  auto env = orvane::adapter::outbound::testing::TestEnvironment();
  root.Tunnel()->UpdateProxies(
      {{"DIRECT", orvane::adapter::NewProxy(orvane::adapter::outbound::NewDirect(env), orvane::adapter::testing::TestProxyDeps())}}, {});
  root.Tunnel()->SetMode(orvane::tunnel::TunnelMode::kDirect);
  root.Tunnel()->OnRunning();
  root.InboundSettings().SetLanAllowedIPs({orvane::netip::MustParsePrefix("127.0.0.0/8")});

  uint16_t server_port = 0;
  int server = ListenLoopback(server_port);
  ASSERT_GE(server, 0);
  std::thread serve([server] {
    int c = ::accept(server, nullptr, nullptr);
    char b[16];
    ssize_t n = ::recv(c, b, sizeof b, 0);
    if (n > 0) (void)!::send(c, b, static_cast<size_t>(n), 0);
    ::close(c);
  });
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const auto p = static_cast<uint16_t>(orvane::testsupport::FreePort());
    root.Listeners().ReCreateMixed(p, root.Tunnel());
    port = root.Listeners().GetPorts().mixed_port;
  }
  ASSERT_GT(port, 0);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(server_port >> 8),
                                   static_cast<unsigned char>(server_port & 0xff),
                                   'p',
                                   'i',
                                   'n',
                                   'g'};
  ASSERT_EQ(::send(fd, request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
  std::string got;
  char b[64];
  for (ssize_t n; got.size() < 2 + 10 + 4 && (n = ::recv(fd, b, sizeof b, 0)) > 0;)
    got.append(b, n);
  ::close(fd);
  serve.join();
  ::close(server);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.substr(12), "ping");

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !reports.empty(); }));
  ASSERT_EQ(reports.size(), 1u);
  auto record = reports[0]();
  const auto& o = record.as_object();
  EXPECT_EQ(boost::json::serialize(o.at("chains")), R"(["DIRECT"])");
  EXPECT_EQ(o.at("metadata").at("type").as_string(), "Socks5");
  EXPECT_EQ(o.at("metadata").at("destinationPort").as_string(), std::to_string(server_port));
  EXPECT_EQ(o.at("upload").as_int64(), 4);
}

// The host's startListener and stopListener reach the registry through the engine: nothing
// listens before startListener; stopListener closes the fixed ports and keeps named listeners.
TEST(EngineRoot, StartAndStopListenersFollowTheAppliedConfiguration) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A fresh root each attempt: a root whose listeners started on a taken port is not at the
    // start any more.
    EngineRoot root(SmallRoot());
    // The mixed port takes UDP at the same number: a port of the kernel's ephemeral range may be
    // handed to another program's UDP socket meanwhile.
    const auto mixed = static_cast<uint16_t>(orvane::testsupport::FreePort());
    InboundConfig c;
    c.servers["mixed-port"] = mixed;
    auto named = orvane::listener::BuiltinTypes()->Parse(
        boost::json::parse(R"({"type":"socks","name":"own","listen":"127.0.0.1"})").as_object());
    ASSERT_TRUE(named) << named.error().Text();
    c.listeners["own"] = *named;
    root.ApplyInbound(c);
    EXPECT_EQ(root.Listeners().GetPorts().mixed_port, 0);
    EXPECT_TRUE(root.Listeners().NamedListeners().empty());

    auto started = OnControl(root, root.GetEngine().StartListeners());
    if (!started || root.Listeners().GetPorts().mixed_port != mixed) continue;  // taken: again
    EXPECT_TRUE(orvane::listener::testing::AcceptsOnLoopback(mixed));
    auto own = root.Listeners().NamedListeners();
    ASSERT_EQ(own.size(), 1u);
    const int own_port = std::stoi(own["own"].substr(own["own"].rfind(':') + 1));
    EXPECT_TRUE(orvane::listener::testing::AcceptsOnLoopback(own_port));

    ASSERT_TRUE(OnControl(root, root.GetEngine().StopListeners()));
    EXPECT_EQ(root.Listeners().GetPorts().mixed_port, 0);
    EXPECT_FALSE(orvane::listener::testing::AcceptsOnLoopback(mixed));
    EXPECT_TRUE(orvane::listener::testing::AcceptsOnLoopback(own_port));
    // A configuration applied while stopped opens nothing.
    root.ApplyInbound(c);
    EXPECT_EQ(root.Listeners().GetPorts().mixed_port, 0);
    return;
  }
  FAIL() << "no free port for the mixed listener";
}

// A mixed port that another program holds: startListener fails with the port and the reason
// instead of answering a success, and succeeds once the port is free again.
TEST(EngineRoot, StartListenersFailsOnAPortAnotherProgramHolds) {
  EngineRoot root(SmallRoot());
  // Below the ephemeral range, so that no other program's UDP socket takes the number once the
  // holder lets it go.
  auto mixed = static_cast<uint16_t>(orvane::testsupport::FreePort());
  const int holder = ListenLoopback(mixed);
  ASSERT_GE(holder, 0);
  InboundConfig c;
  c.servers["mixed-port"] = mixed;
  root.ApplyInbound(c);
  auto started = OnControl(root, root.GetEngine().StartListeners());
  ASSERT_FALSE(started);
  const std::string text = started.error().Text();
  EXPECT_NE(text.find("mixed-port 127.0.0.1:" + std::to_string(mixed) + ": "), std::string::npos)
      << text;
  EXPECT_NE(text.find("in use"), std::string::npos) << text;
  EXPECT_EQ(root.Listeners().GetPorts().mixed_port, 0);

  ::close(holder);
  auto again = OnControl(root, root.GetEngine().StartListeners());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(root.Listeners().GetPorts().mixed_port, mixed);
  EXPECT_TRUE(orvane::listener::testing::AcceptsOnLoopback(mixed));
}

// The `tun` section reaches the registry's TUN slot once listeners are started; updateConfig's
// "tun" patches it (the switch off when "enable" is absent) and every update reconciles it: an
// unchanged section only reloads the adapter.
TEST(EngineRoot, TunSectionAndItsUpdatesDriveTheTunSlot) {
  orvane::listener::testing::RecordingTun tun;
  auto options = SmallRoot();
  options.tun_factory = tun.Factory();
  EngineRoot root(std::move(options));
  using Journal = std::vector<std::string>;
  Home home(
      "tun: {enable: true, device: utun7, stack: Mixed, dns-hijack: [\"b:53\", \"a:53\"]}\n"
      "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.4.1/16, "
      "nameserver: [\"127.0.0.1:53\"]}\n");
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  auto setup = OnControl(root, root.GetEngine().SetupConfig({}));
  ASSERT_TRUE(setup) << setup.error().Text();
  EXPECT_TRUE(tun.Journal().empty()) << "nothing starts before startListener";

  ASSERT_TRUE(OnControl(root, root.GetEngine().StartListeners()));
  ASSERT_EQ(tun.Journal(), (Journal{"new 1"}));
  const auto first = tun.Starts()[0].options;
  EXPECT_TRUE(first.enable);
  EXPECT_EQ(first.device, "utun7");
  EXPECT_EQ(first.stack.value, orvane::constant::TUNStack::kMixed);
  EXPECT_EQ(first.dns_hijack, (std::vector<std::string>{"a:53", "b:53"}));
  EXPECT_TRUE(first.auto_route) << "the section's default";
  ASSERT_EQ(first.inet4_address.size(), 1u);
  EXPECT_EQ(first.inet4_address[0].String(), "198.18.4.1/30") << "derived from the fake-IP range";

  UpdateParams other;
  other.unified_delay = true;
  ASSERT_TRUE(OnControl(root, root.GetEngine().UpdateConfig(other)));
  EXPECT_EQ(tun.Journal(), (Journal{"new 1", "reload 1"}));

  UpdateParams patch;
  patch.tun = TunParams{
      .enable = true, .stack = "system", .route_address = std::vector<std::string>{"10.0.0.0/8"}};
  ASSERT_TRUE(OnControl(root, root.GetEngine().UpdateConfig(patch)));
  EXPECT_EQ(tun.Journal(), (Journal{"new 1", "reload 1", "close 1", "new 2"}));
  const auto second = tun.Starts()[1].options;
  EXPECT_EQ(second.stack.value, orvane::constant::TUNStack::kSystem);
  EXPECT_EQ(second.route_address.size(), 1u);
  EXPECT_EQ(second.device, "utun7") << "keys not given stay";
  EXPECT_EQ(second.dns_hijack, first.dns_hijack);

  // A refused patch changes nothing.
  UpdateParams bad;
  bad.tun = TunParams{.enable = false, .route_address = std::vector<std::string>{"10.0.0.0/33"}};
  EXPECT_FALSE(OnControl(root, root.GetEngine().UpdateConfig(bad)));
  EXPECT_EQ(tun.Journal().size(), 4u);
  EXPECT_TRUE(root.GetEngine().Current()->general.inbound.tun.raw.enable);

  UpdateParams off;
  off.tun = TunParams{.stack = "gvisor"};
  ASSERT_TRUE(OnControl(root, root.GetEngine().UpdateConfig(off)));
  EXPECT_EQ(tun.Journal().back(), "close 2");
  EXPECT_FALSE(root.Listeners().GetTunConf().enable) << "no \"enable\" turns TUN off";
  EXPECT_EQ(root.Listeners().GetTunConf().stack.value, orvane::constant::TUNStack::kGvisor);
  EXPECT_FALSE(root.GetEngine().Current()->general.inbound.tun.raw.enable);
}

// With the engine's own factory an enabled `tun` section whose adapter cannot start (a device
// name the system refuses; nothing of the machine's network is touched) is refused with one error
// line per reconciliation and reads back disabled; the other listeners are unaffected.
TEST(EngineRoot, AnEnabledTunThatCannotStartIsRefused) {
  EngineRoot root(SmallRoot());
  Home home("tun: {enable: true, device: velora-test-tun-x}\n");
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetupConfig({})));
  orvane::log::testing::LogRecorder rec;
  ASSERT_TRUE(OnControl(root, root.GetEngine().StartListeners()));
  auto lines = rec.With("TUN");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Start TUN listening error: ")) << lines[0];
  EXPECT_NE(lines[0].find("tun name too long"), std::string::npos) << lines[0];
  EXPECT_FALSE(root.Listeners().GetTunConf().enable);
  EXPECT_FALSE(root.Listeners().LastTunConfig().enable);
}

// The provider seams of an apply: RULE-SET rules match through the providers the tunnel holds
// (file, inline, and a file first taken from the bundle archive); each rule-set change is told to
// the tunnel's rule-update callbacks; proxy providers restore the subscription usage kept in the
// cache file; the entity-tag switch follows the profile.
TEST(EngineRoot, ProvidersAreWiredIntoTheAppliedConfiguration) {
  EngineRoot root(SmallRoot());
  Home home(
      "etag-support: false\n"
      "proxy-providers:\n"
      "  sub: {type: file, path: ./sub.yaml}\n"
      "rule-providers:\n"
      "  ads: {type: file, behavior: domain, format: text, path: ./ads.txt}\n"
      "  inl: {type: inline, behavior: domain, payload: ['+.inline.test']}\n"
      "  kept: {type: file, behavior: domain, path: ./kept.yaml, path-in-bundle: rules/set.yaml}\n"
      "rules:\n"
      "  - RULE-SET,ads,REJECT\n"
      "  - RULE-SET,inl,REJECT\n"
      "  - RULE-SET,kept,REJECT\n"
      "  - MATCH,DIRECT\n");
  home.Write("ads.txt", "+.ads.test\n");
  home.Write("sub.yaml", "proxies:\n  - {name: c, type: http, server: 127.0.0.1, port: 3}\n");
  home.Write("src/rules/set.yaml", "payload:\n  - '+.bundled.test'\n");
  ASSERT_EQ(std::system(("cd '" + (home.dir / "src").string() + "' && bsdtar --format 7zip -cf '" +
                         (home.dir / "BundleVBX.7z").string() + "' rules/set.yaml")
                            .c_str()),
            0);
  {
    namespace cachefile = orvane::component::profile::cachefile;
    cachefile::CacheFile cache({.path = (home.dir / "cache.db").string(), .clock = orvane::clock::System()});
    cache.SetSubscriptionInfo("sub", "upload=5; download=6; total=7; expire=8");
    ASSERT_TRUE(cache.Close());
  }
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> loaded, updated;
  root.GetEngine().SetHooks(EngineHooks{.loaded = [&](const std::string& name) {
    std::lock_guard lk(mu);
    loaded.insert(name);
    cv.notify_all();
  }});
  auto closer = root.Tunnel()->RuleUpdateCallback().Register(
      [&](const orvane::constant::provider::RuleProviderPtr& p) {
        std::lock_guard lk(mu);
        updated.insert(p->Name());
        cv.notify_all();
      });
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  auto s = OnControl(root, root.GetEngine().SetupConfig({}));
  ASSERT_TRUE(s) << s.error().Text();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10),
                            [&] {
                              return loaded.count("ads") && loaded.count("kept") &&
                                     loaded.count("sub") && updated.count("ads") &&
                                     updated.count("kept");
                            }))
        << "loaded " << loaded.size() << ", updated " << updated.size();
  }
  closer->Close();

  root.Tunnel()->SetMode(orvane::tunnel::TunnelMode::kRule);
  for (const char* host : {"x.ads.test", "www.inline.test", "a.bundled.test", "other.test"}) {
    orvane::constant::Metadata m;
    m.net_work = orvane::constant::NetWork::kTCP;
    m.host = host;
    m.dst_port = 80;
    auto d = OnControl(root, root.Tunnel()->ResolveMetadata(
                                 std::make_shared<orvane::constant::Metadata>(std::move(m))));
    ASSERT_TRUE(d && d->proxy) << host;
    EXPECT_EQ(d->proxy->Name(), std::string(host) == "other.test" ? "DIRECT" : "REJECT") << host;
  }

  auto sub = OnControl(root, root.GetEngine().ExternalProvider("sub"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(json::serialize(sub->as_object().at("subscription-info")),
            R"({"Upload":5,"Download":6,"Total":7,"Expire":8})");
  EXPECT_FALSE(root.GetEngine().ParseEnvironment().live->Get().etag_support);
}

// validateConfig runs the parse an apply runs: profiles that decode but cannot be applied are
// refused with the parse's error, and a good one validates without changing the running engine
// (its mode, its published proxy names).
TEST(EngineRoot, ValidationRunsTheApplyParseWithoutApplying) {
  EngineRoot root(SmallRoot());
  Home home(
      "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n"
      "rules:\n  - MATCH,a\n");
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetupConfig({})));
  const auto names = root.ProxyNames()->Get();
  const auto mode = root.Tunnel()->Mode();

  struct Case {
    std::string name, yaml, error;  // error: a part of the answer; empty: valid
  };
  const Case cases[] = {
      {"unknown proxy type", "proxies:\n  - {name: x, type: warp, server: 127.0.0.1, port: 1}\n",
       "unsupport proxy type: warp"},
      {"group names a missing proxy",
       "proxy-groups:\n  - {name: G, type: select, proxies: [nowhere]}\n", "nowhere"},
      {"bad CIDR", "rules:\n  - IP-CIDR,10.0.0.300/8,DIRECT\n", "10.0.0.300/8"},
      {"bad rule target", "rules:\n  - MATCH,nowhere\n", "nowhere"},
      {"bad yaml", "mode: rules\n", "invalid mode"},
      {"good", "mode: global\nproxies:\n  - {name: z, type: http, server: 127.0.0.1, port: 2}\n",
       ""},
      {"geo rules without the databases",
       "rules: ['GEOSITE,cn,DIRECT', 'GEOIP,cn,DIRECT', 'MATCH,DIRECT']\n"
       "dns: {enable: true, nameserver: ['127.0.0.1:1'], "
       "nameserver-policy: {'geosite:cn': '127.0.0.1:2'}}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.Write("check.yaml", c.yaml);
    auto s = OnControl(root, root.GetEngine().ValidateConfig((home.dir / "check.yaml").string()));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
    }
  }
  EXPECT_EQ(root.Tunnel()->Mode(), mode);
  EXPECT_EQ(*root.ProxyNames()->Get(), *names);
  EXPECT_FALSE(std::filesystem::exists(home.dir / "GeoSite.dat")) << "nothing was downloaded";
}

// Fixed servers that cannot start are reported with their start error on reconciliation, and in
// the answer of the start, instead of being dropped in silence: a Shadowsocks 2022 key of the wrong size, a VMess port that is taken,
// and a TUIC server with a user key that is not a UUID.
TEST(EngineRoot, FixedServersThatCannotStartAreReported) {
  EngineRoot root(SmallRoot());
  uint16_t busy = 0;
  const int held = ListenLoopback(busy);
  Home home(
      "ss-config: ss://2022-blake3-aes-128-ccm:key@127.0.0.1:8388\n"
      "vmess-config: vmess://user:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" +
      std::to_string(busy) +
      "\n"
      "tuic-server: {enable: true, listen: 127.0.0.1:10443, users: {alice: pw}}\n");
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetupConfig({})));
  orvane::log::testing::LogRecorder rec;
  // Nor is the start reported as a success: each server that did not start is named with its
  // address and reason, in slot order.
  auto started = OnControl(root, root.GetEngine().StartListeners());
  ASSERT_FALSE(started);
  const std::string text = started.error().Text();
  const std::string vmess = "; vmess-config 127.0.0.1:" + std::to_string(busy) + ": ";
  const std::string tuic =
      "; tuic-server 127.0.0.1:10443: tuic: user \"alice\" is not a UUID";
  EXPECT_TRUE(text.starts_with("listeners not started: ss-config 127.0.0.1:8388: bad key: a "
                               "2022-blake3-aes-128-ccm key is 16 bytes in standard base64" +
                               vmess))
      << text;
  EXPECT_TRUE(text.ends_with(tuic)) << text;
  auto lines = rec.With("server error");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "Start ShadowSocks server error: bad key: a 2022-blake3-aes-128-ccm key is 16 bytes in "
            "standard base64");
  EXPECT_TRUE(lines[1].starts_with("Start Vmess server error: ")) << lines[1];
  EXPECT_EQ(lines[2], "Start Tuic server error: tuic: user \"alice\" is not a UUID");
  ::close(held);
}

// The live general settings read back what the listeners and the geo updater hold: the running
// ports, the authentication users, the LAN lists, allow-lan, bind-address and the periodic geo
// update.
TEST(EngineRoot, LiveGeneralReadsTheListenersAndTheGeoUpdate) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    EngineRoot root(SmallRoot());
    // The mixed port takes UDP at the same number: a port of the kernel's ephemeral range may be
    // handed to another program's UDP socket meanwhile.
    const auto mixed = static_cast<uint16_t>(orvane::testsupport::FreePort());
    Home home("mixed-port: " + std::to_string(mixed) +
              "\n"
              "authentication: [\"alice:secret\"]\n"
              "skip-auth-prefixes: [127.0.0.1/32]\n"
              "allow-lan: true\n"
              "bind-address: 127.0.0.1\n"
              "lan-allowed-ips: [127.0.0.0/8]\n"
              "lan-disallowed-ips: [127.0.0.9/32]\n"
              "geo-auto-update: true\n"
              "geo-update-interval: 7\n"
              "geox-url: {geoip: \"http://127.0.0.1:1/a\", mmdb: \"http://127.0.0.1:1/b\", "
              "asn: \"http://127.0.0.1:1/c\", geosite: \"http://127.0.0.1:1/d\"}\n");
    ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
    ASSERT_TRUE(OnControl(root, root.GetEngine().SetupConfig({})));
    ASSERT_TRUE(OnControl(root, root.GetEngine().StartListeners()));
    if (root.Listeners().GetPorts().mixed_port != mixed) continue;  // taken meanwhile: again
    auto g = root.GetEngine().ParseEnvironment().live->Get();
    EXPECT_EQ(g.inbound.mixed_port, mixed);
    EXPECT_EQ(g.inbound.authentication, std::vector<std::string>{"alice"});
    ASSERT_EQ(g.inbound.skip_auth_prefixes.size(), 1u);
    EXPECT_EQ(g.inbound.skip_auth_prefixes[0].String(), "127.0.0.1/32");
    ASSERT_EQ(g.inbound.lan_allowed_ips.size(), 1u);
    EXPECT_EQ(g.inbound.lan_allowed_ips[0].String(), "127.0.0.0/8");
    ASSERT_EQ(g.inbound.lan_disallowed_ips.size(), 1u);
    EXPECT_EQ(g.inbound.lan_disallowed_ips[0].String(), "127.0.0.9/32");
    EXPECT_TRUE(g.inbound.allow_lan);
    EXPECT_EQ(g.inbound.bind_address, "127.0.0.1");
    EXPECT_TRUE(g.geo_auto_update);
    EXPECT_EQ(g.geo_update_interval, 7);
    // Stopped listeners read back as closed ports.
    ASSERT_TRUE(OnControl(root, root.GetEngine().StopListeners()));
    EXPECT_EQ(root.GetEngine().ParseEnvironment().live->Get().inbound.mixed_port, 0);
    return;
  }
  FAIL() << "no free port for the mixed listener";
}

// The dns outbound of an applied profile answers through the engine's DNS service (here from the
// profile's hosts, with the name server dead), not with silence.
TEST(EngineRoot, DnsOutboundAnswersThroughTheDnsService) {
  EngineRoot root(SmallRoot());
  Home home(
      "dns: {enable: true, nameserver: ['127.0.0.1:1']}\n"
      "hosts: {seams.test: 10.1.2.3}\n"
      "proxies: [{name: dnsout, type: dns}]\n");
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetupConfig({})));
  auto all = root.Tunnel()->Proxies();
  ASSERT_TRUE(all->count("dnsout"));
  auto out = all->at("dnsout");
  // One A question for seams.test.
  const std::vector<uint8_t> q = {0x42, 0x42, 1,   0,   0, 1,   0,   0,   0,   0, 0, 0, 5, 's',
                                  'e',  'a',  'm', 's', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  auto answer = OnControl(root, [&]() -> Task<orvane::Result<std::vector<uint8_t>>> {
    orvane::constant::Metadata m;
    m.net_work = orvane::constant::NetWork::kUDP;
    m.dst_ip = orvane::netip::MustParseAddr("127.0.0.2");
    m.dst_port = 53;
    auto pc = co_await out->ListenPacketContext(orvane::context::Background(), m);
    if (!pc) co_return orvane::Fail(pc.error());
    auto to = orvane::netip::UDPAddrFrom(orvane::netip::MustParseAddrPort("127.0.0.2:53"));
    if (auto w = co_await (*pc)->WriteTo(q, *to); !w) co_return orvane::Fail(w.error());
    // No answer within 5 s ends the read: the connection is closed under it.
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
    timer->async_wait(
        [conn = *pc, timer](const boost::system::error_code&) { (void)conn->Close(); });
    std::vector<uint8_t> b(2048);
    auto r = co_await (*pc)->ReadFrom(b);
    timer->cancel();
    if (!r) co_return orvane::Fail(r.error());
    b.resize(r->n);
    co_return b;
  }());
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_GE(answer->size(), 12u + 4u);
  EXPECT_EQ((*answer)[0], 0x42);
  EXPECT_EQ((*answer)[3] & 0x0f, 0) << "rcode";
  EXPECT_EQ(std::vector<uint8_t>(answer->end() - 4, answer->end()),
            (std::vector<uint8_t>{10, 1, 2, 3}));
}

// A loopback SNTP server whose clock runs skew ahead of clock's wall time.
class SkewedNtpServer {
 public:
  SkewedNtpServer(orvane::clock::ClockPtr clock, std::chrono::milliseconds skew)
      : clock_(std::move(clock)), skew_(skew) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SkewedNtpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Answered() const { return answered_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      uint8_t b[48];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 48) continue;
      std::array<uint8_t, 48> r{};
      r[0] = (0 << 6) | (4 << 3) | 4;  // server
      r[1] = 1;                        // stratum
      std::copy(b + 40, b + 48, r.begin() + 24);  // origin: the request's transmit time
      const uint64_t now = orvane::ntp::ToNtpTime(clock_->WallNow() + skew_);
      for (int i = 0; i < 8; ++i) {
        r[32 + 7 - i] = r[40 + 7 - i] = static_cast<uint8_t>(now >> (8 * i));
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      ++answered_;
    }
  }
  orvane::clock::ClockPtr clock_;
  std::chrono::milliseconds skew_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Two engines in one process keep apart what an apply changes: each root has its own home
// directory and path record, its own trust pool (one profile's custom certificate is trusted by
// that engine only) and its own NTP offset (one profile's time server moves that engine's clock
// only, and keeps moving it on the next measurement).
TEST(EngineRoot, TwoRootsKeepTheirOwnTrustTimeAndPaths) {
  // The wall time starts at the real calendar's: the custom certificate below is issued at it.
  const auto wall = orvane::clock::System()->WallNow();
  auto clock_a = std::make_shared<orvane::clock::ManualClock>(wall);
  auto clock_b = std::make_shared<orvane::clock::ManualClock>(wall);
  EngineRoot a({.workers = 1, .blocking = 1, .clock = clock_a});
  EngineRoot b({.workers = 1, .blocking = 1, .clock = clock_b});
  ASSERT_NE(a.Paths(), b.Paths());
  ASSERT_NE(a.Trust(), b.Trust());
  ASSERT_NE(a.TimeOffset(), b.TimeOffset());
  EXPECT_EQ(a.GeoData()->Paths(), a.Paths());

  auto ca = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(ca) << ca.error().Text();
  auto pair = orvane::component::ca::ParseKeyPair(ca->cert_pem, ca->key_pem);
  ASSERT_TRUE(pair);
  const std::chrono::milliseconds skew(90'000);
  SkewedNtpServer ntp(clock_a, skew);

  std::string pem;  // the certificate as a YAML block
  std::istringstream lines(ca->cert_pem);
  for (std::string line; std::getline(lines, line);) pem += "      " + line + "\n";
  Home home_a("tls:\n  custom-certifactes:\n    - |\n" + pem +
              "ntp:\n  enable: true\n  server: 127.0.0.1\n  port: " + std::to_string(ntp.Port()) +
              "\n  interval: 30\n");
  Home home_b("mode: rule\n");
  ASSERT_TRUE(OnControl(a, a.GetEngine().SetHomeDir(home_a.dir.string())));
  ASSERT_TRUE(OnControl(b, b.GetEngine().SetHomeDir(home_b.dir.string())));
  EXPECT_EQ(a.Paths()->HomeDir(), home_a.dir.string());
  EXPECT_EQ(b.Paths()->HomeDir(), home_b.dir.string());
  ASSERT_TRUE(OnControl(a, a.GetEngine().SetupConfig({})));
  ASSERT_TRUE(OnControl(b, b.GetEngine().SetupConfig({})));

  const auto at = orvane::component::ca::Now(clock_a);
  EXPECT_TRUE(orvane::component::ca::VerifyChain(pair->chain, "", a.Trust()->Pool(), at));
  EXPECT_FALSE(orvane::component::ca::VerifyChain(pair->chain, "", b.Trust()->Pool(), at));

  auto wait_offset = [&] {
    for (int i = 0; i < 500 && a.TimeOffset()->Get() == std::chrono::nanoseconds(0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return a.TimeOffset()->Get();
  };
  auto near = [&](std::chrono::nanoseconds got) {
    return got > skew - std::chrono::seconds(1) && got < skew + std::chrono::seconds(1);
  };
  EXPECT_TRUE(near(wait_offset())) << a.TimeOffset()->Get().count();
  EXPECT_EQ(b.TimeOffset()->Get(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(near(a.Clock()->WallNow() - clock_a->WallNow()));
  EXPECT_EQ(b.Clock()->WallNow(), clock_b->WallNow());

  // The next measurement, an interval later, finds the same offset: the service measures on the
  // uncorrected clock.
  const int answered = ntp.Answered();
  const uint64_t stored = a.TimeOffset()->Sets();
  clock_a->Advance(std::chrono::minutes(30));
  ASSERT_TRUE(orvane::testsupport::WaitUntil([&] { return ntp.Answered() > answered; }));
  ASSERT_TRUE(orvane::testsupport::WaitUntil([&] { return a.TimeOffset()->Sets() > stored; }));
  EXPECT_TRUE(near(a.TimeOffset()->Get())) << a.TimeOffset()->Get().count();
  EXPECT_EQ(b.TimeOffset()->Get(), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace velora::core
