// The controller reads requests from any local program and from browser pages. The input is the
// bytes a client sends on one connection (HTTP/1.1, or the cleartext HTTP/2 preface and frames);
// the real route tree answers them with its real handlers: the Host allow-list, CORS and its
// preflights, the bearer secret ("k"), the API handlers over an engine of their own (a tunnel
// with proxies, groups, an inline proxy provider, an inline rule provider and rules; connection
// statistics; a resolver front whose DNS answers from a table), the WebSocket streams, the dashboard files and the
// DNS-over-HTTPS path. Nothing leaves the process: every outbound dial and name lookup of the
// engine is refused at once.
//
// Checks: the connection ends; every answer on the wire parses as an HTTP/1.1 response (HTTP/2
// and WebSocket answers are left to their own parsers).
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "common/convert/shadowsocks_methods_fake.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/net/dialer.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "config/config.h"
#include "config/groups.h"
#include "dns/dns_testing.h"
#include "dns/front.h"
#include "fuzz/fuzz_io.h"
#include "hub/route/api.h"
#include "hub/route/router.h"
#include "hub/route/server.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

using namespace orvane;
using namespace orvane::hub::route;

namespace {

constexpr const char* kProfile = R"(
proxies:
  - {name: ss1, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}
  - {name: ss2, type: ss, server: 127.0.0.1, port: 9, cipher: chacha20-ietf-poly1305, password: p}
  - {name: tj, type: trojan, server: 127.0.0.1, port: 9, password: p, sni: a.test}
proxy-groups:
  - {name: sel, type: select, proxies: [ss1, ss2, REJECT, DIRECT]}
  - {name: auto, type: url-test, proxies: [ss1, tj], url: "http://a.test/", interval: 0, lazy: true}
  - {name: fb, type: fallback, proxies: [ss2, sel], url: "http://a.test/", interval: 0, lazy: true}
  - {name: lb, type: load-balance, proxies: [ss1, ss2], url: "http://a.test/", interval: 0, lazy: true}
  - {name: viaprov, type: select, use: [inl]}
proxy-providers:
  inl:
    type: inline
    health-check: {enable: false, url: "http://a.test/"}
    payload:
      - {name: p1, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}
      - {name: p2, type: socks5, server: 127.0.0.1, port: 9}
rule-providers:
  rp: {type: inline, behavior: domain, payload: [example.test, "+.b.test"]}
rules:
  - DOMAIN,example.test,sel
  - DOMAIN-SUFFIX,a.test,auto
  - IP-CIDR,10.0.0.0/8,REJECT,no-resolve
  - RULE-SET,rp,fb
  - MATCH,GLOBAL
)";

// Everything the handlers reach, built once.
struct Engine {
  Engine() {
    home = std::filesystem::temp_directory_path() / ("controller-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "ui");
    std::FILE* f = std::fopen((home / "ui" / "index.html").c_str(), "w");
    if (f) {
      std::fputs("<html>dashboard</html>", f);
      std::fclose(f);
    }
    paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), home.string(),
                                                     false, std::vector<std::string>{});
    tunnel = tunnel::NewTunnel({.workers = &rt.Workers(), .clock = clock::System(), .stats = &stats});

    // Outbounds that never leave the process.
    auto out = adapter::outbound::testing::TestEnvironment();
    auto nowhere = std::make_shared<adapter::outbound::testing::FakeResolver>();
    out->default_resolver = out->direct_resolver = out->proxy_server_resolver = nowhere;
    out->net_dialer = net::MakeDialer(
        [](const context::Context&, const std::string&,
           const netip::Destination&) -> boost::asio::awaitable<Result<net::ConnPtr>> {
          co_return Fail("connection refused");
        });
    config::ParseEnv env{.clock = clock::System()};
    env.proxy_env.outbound = out;
    env.proxy_env.proxy.clock = clock::System();
    env.tunnel = tunnel;
    config::GroupDeps deps;
    deps.paths = paths;
    deps.groups.group.clock = deps.groups.provider.clock = clock::System();
    deps.groups.group.outbound = env.proxy_env.outbound;
    static const common::convert::FakeShadowsocksMethods methods;
    deps.providers.content.shadowsocks = &methods;
    deps.providers.provider.clock = clock::System();
    deps.providers.fetcher.clock = clock::System();
    deps.providers.content.parse = env.proxy_env;
    config::UseGroupsAndProviders(env, std::move(deps));
    env.rule_provider = [this](const std::string& name, const boost::json::value& o) {
      rules::provider::ProviderDeps d;
      d.fetcher.clock = clock::System();
      return rules::provider::ParseRuleProvider(name, o, rules::ParseRuleFunction(), *paths, d);
    };
    env.paths = paths;
    auto parsed = config::Parse(kProfile, env);
    if (!parsed) {
      std::fprintf(stderr, "profile: %s\n", parsed.error().Text().c_str());
      std::abort();
    }
    current = std::make_shared<config::Config>(std::move(*parsed));
    tunnel->UpdateProxies(current->proxies, current->providers);
    tunnel::SubRules subs;
    if (current->sub_rules) {
      for (const auto& [name, rules] : *current->sub_rules) subs.emplace(name, rules);
    }
    tunnel->UpdateRules(current->rules, std::move(subs), current->rule_providers);
    tunnel->OnRunning();
    general = current->general;

    check_env.clock = clock::System();
    auto a = std::make_shared<Api>();
    a->ui_dir = (home / "ui").string();
    a->doh_path = "/dns-query";
    a->debug = true;
    Deps& d = a->d;
    d.runtime = &rt;
    d.clock = clock::System();
    d.paths = paths;
    d.inbound_settings = std::make_shared<adapter::inbound::Settings>();
    d.tunnel = tunnel;
    d.stats = &stats;
    // DNS answered from a table in the process (192.0.2.1, 2001:db8::1, an MX record).
    auto table = std::make_shared<dns::testing::TableClient>();
    auto front = std::make_shared<dns::ResolverFront>(dns::testing::ResolverOver(table),
                                                    dns::testing::FrontOptions());
    front->Install(
        std::make_shared<const dns::Resolvers>(dns::Resolvers{.Main = dns::testing::ResolverOver(table)}));
    d.dns = front;
    d.dial_settings = std::make_shared<component::dialer::Settings>();
    d.general = [this] { return general; };
    d.current = [this]() -> std::shared_ptr<const config::Config> { return current; };
    d.parse = [this](const std::string& text) -> Result<std::shared_ptr<config::Config>> {
      auto c = config::Parse(text, check_env);
      if (!c) return Fail(c.error());
      return std::make_shared<config::Config>(std::move(*c));
    };
    d.parse_path = [](const std::string& path) -> Result<std::shared_ptr<config::Config>> {
      return Fail("no profile at " + path);
    };
    d.apply = [this](std::shared_ptr<config::Config>) { ++applied; };
    d.patch_general = [this](const std::function<void(config::General&)>& edit) { edit(general); };
    d.update_geo = []() -> Status { return Fail("geo update is not available"); };
    api = a;
    router = std::make_shared<Router>(
        RouterOptions{.secret = "k", .origins = {"http://web.test", "http://*.local.test"},
                      .private_network = true},
        BuildRoutes(api));
  }
  runtime::Runtime rt{runtime::Runtime::Options{1, 1}};
  std::filesystem::path home;
  constant::path::RecordPtr paths;
  tunnel::statistic::Manager stats;
  std::shared_ptr<tunnel::Tunnel> tunnel;
  std::shared_ptr<const config::Config> current;
  config::General general;
  config::ParseEnv check_env;
  std::atomic<int> applied{0};
  std::shared_ptr<const Api> api;
  std::shared_ptr<Router> router;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every answer on the wire parses as an HTTP/1.1 response, up to an upgrade.
void CheckWire(const std::string& wire) {
  if (wire.empty()) return;
  if (wire.size() >= 9 && wire[3] == 0x04) return;  // an HTTP/2 SETTINGS frame
  namespace bhttp = boost::beast::http;
  size_t at = 0;
  while (at < wire.size()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(1 << 24);
    boost::system::error_code ec;
    size_t n = p.put(boost::asio::buffer(wire.data() + at, wire.size() - at), ec);
    while (!ec && !p.is_done() && at + n < wire.size()) {
      size_t m = p.put(boost::asio::buffer(wire.data() + at + n, wire.size() - at - n), ec);
      if (m == 0) break;
      n += m;
    }
    Check(!ec || ec == bhttp::error::need_more);
    if (ec == bhttp::error::need_more || !p.is_done()) return;  // a stream cut by the close
    if (p.get().result_int() == 101) return;                   // WebSocket frames follow
    at += n;
  }
}

int FuzzOne(const uint8_t* data, size_t size) {
  static Engine* engine = new Engine();
  fuzzing::FuzzIo io;
  auto clock = clock::System();
  auto [client, server] = net::Pipe(io.get_executor(), clock, 1 << 20);
  auto srv = std::make_shared<Server>(nullptr, engine->router, clock,
                                      [&] { return net::Executor(io.get_executor()); },
                                      ServerOptions{.head_timeout = std::chrono::milliseconds(20),
                                                    .body_timeout = std::chrono::milliseconds(20),
                                                    .idle_timeout = std::chrono::milliseconds(2)});
  std::string wire;
  runtime::Spawn(io.get_executor(), srv->ServeConn(server), "fuzz serve");
  runtime::Spawn(
      io.get_executor(),
      [c = client, data, size, &wire, clock]() -> Task<void> {
        (void)co_await c->Write({data, size});
        std::vector<uint8_t> buf(65536);
        // Read until the server closes or stays silent for a moment (a stream that ticks).
        for (;;) {
          (void)c->SetReadDeadline(clock->Now() + std::chrono::milliseconds(30));
          auto n = co_await c->Read(buf);
          if (!n || wire.size() > (4 << 20)) break;
          wire.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (void)c->Close();
      },
      "fuzz client");
  io.run();
  CheckWire(wire);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
