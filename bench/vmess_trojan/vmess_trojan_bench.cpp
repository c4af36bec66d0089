// The vmess and trojan outbounds as data paths: `serve ENTRY_JSON [CA_PEM]` parses one proxy entry
// with the engine's proxy parser (trusting CA_PEM as well when given) and runs our mixed port with
// a tunnel that sends every connection through that proxy (run.sh drives iperf3 through it with
// proxychains4, next to v2ray's and trojan's own clients in front of the same servers). The
// engine's rule-driven tunnel is not used: this tunnel has one outbound.
// `vless-server PORT CERT_PEM KEY_PEM [FLOW]` runs our VLESS server over TLS on a loopback port
// (one user, the given flow) with a tunnel that connects every request directly, for the flows no
// foreign server speaks.
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "adapter/parser.h"
#include "common/net/wrap/relay.h"
#include "component/ca/ca.h"
#include "component/tls/client/fingerprint.h"
#include "listener/listener_testing.h"
#include "listener/mixed/mixed.h"
#include "listener/vless/server.h"
#include "log/log.h"
#include "adapter/outbound/outbound_testing.h"

using namespace orvane;

namespace {

class ProxyTunnel final : public listener::testing::RecordingTunnel {
 public:
  explicit ProxyTunnel(constant::ProxyPtr out) : out_(std::move(out)) {}

 protected:
  net::Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr m) override {
    auto up = co_await out_->DialContext(context::Background(), *m);
    if (!up) {
      std::cerr << "dial: " << up.error().Text() << "\n";
      (void)conn->Close();
      co_return;
    }
    net::ConnPtr upstream = *up;
    co_await net::wrap::Relay(std::move(conn), std::move(upstream), orvane::clock::System());
  }

 private:
  constant::ProxyPtr out_;
};

}  // namespace

namespace {

// The user of the VLESS server mode (run.sh's entries use the same).
constexpr const char* kVlessUser = "6c1a3b52-7d0e-4f4c-9a61-2f5b8c0d9e17";

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

int ServeVless(const std::string& port, const std::string& cert, const std::string& key,
               const std::string& flow) {
  runtime::WorkerPool workers(1);
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("0.0.0.0/0")});
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>(workers);
  adapter::inbound::ListenConfig lc(settings, clock::System());
  listener::config::VlessServer cfg{.enable = true,
                                    .listen = "127.0.0.1:" + port,
                                    .users = {{"bench", kVlessUser, flow}},
                                    .certificate = ReadAll(cert),
                                    .private_key = ReadAll(key)};
  auto l = listener::vless::Listener::New(
      {&workers, settings, listener::auth::NewStore(), {}, clock::System()}, lc, cfg, tunnel, {});
  if (!l) {
    std::cerr << l.error().Text() << "\n";
    return 1;
  }
  // Serves until stdin closes.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)(*l)->Close();
  workers.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "vless-server") {
    return ServeVless(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
  }
  if ((argc != 3 && argc != 4) || std::string(argv[1]) != "serve") {
    std::cerr << "usage: bench_vmess_trojan serve ENTRY_JSON [CA_PEM]\n"
                 "       bench_vmess_trojan vless-server PORT CERT_PEM KEY_PEM [FLOW]\n";
    return 2;
  }
  // BENCH_LOG_LEVEL=debug: the engine's debug lines on standard output after the port (the
  // senders' trace of the wireguard outbound's stack among them).
  if (const char* lv = std::getenv("BENCH_LOG_LEVEL")) {
    if (auto l = log::ParseLevel(lv)) log::SetLevel(*l);
  }
  adapter::ParseEnv env;
  env.proxy.clock = clock::System();
  auto ob = adapter::outbound::testing::TestEnvironment();
  if (argc == 4) {
    std::ifstream f(argv[3]);
    std::stringstream pem;
    pem << f.rdbuf();
    if (auto s = ob->trust->Add(pem.str()); !s) {
      std::cerr << s.error().Text() << "\n";
      return 1;
    }
  }
  env.outbound = ob;
  auto out = adapter::ParseProxy(boost::json::parse(argv[2]).as_object(), env);
  if (!out) {
    std::cerr << out.error().Text() << "\n";
    return 1;
  }
  runtime::WorkerPool workers(1);
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("0.0.0.0/0")});
  auto tunnel = std::make_shared<ProxyTunnel>(*out);
  listener::AuthServer cfg;
  cfg.enable = true;
  cfg.listen = "127.0.0.1:0";
  adapter::inbound::ListenConfig lc(settings, clock::System());
  listener::Env lenv{&workers, settings, listener::auth::NewStore(), {}, clock::System(), nullptr,
                     ob->trust};
  auto l = listener::mixed::New(lenv, lc, cfg, tunnel);
  if (!l) {
    std::cerr << l.error().Text() << "\n";
    return 1;
  }
  const std::string addr = (*l)->Address();
  std::cout << addr.substr(addr.rfind(':') + 1) << std::endl;
  // Serves until stdin closes.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
