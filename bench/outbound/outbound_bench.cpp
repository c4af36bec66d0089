// The Shadowsocks outbound as a data path: `serve SERVER_PORT METHOD PASSWORD` runs our mixed
// port with a tunnel that sends every connection through our ss outbound to a Shadowsocks server
// on 127.0.0.1 (run.sh drives iperf3 through it with proxychains4, next to ss-local in front of
// the same server). The engine's rule-driven tunnel is not used: this tunnel has one outbound.
#include <iostream>
#include <string>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "common/net/wrap/relay.h"
#include "listener/listener_testing.h"
#include "listener/mixed/mixed.h"

using namespace orvane;

namespace {

class OutboundTunnel final : public listener::testing::RecordingTunnel {
 public:
  explicit OutboundTunnel(std::shared_ptr<adapter::outbound::ShadowSocks> out)
      : out_(std::move(out)) {}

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
  std::shared_ptr<adapter::outbound::ShadowSocks> out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: bench_outbound serve SERVER_PORT METHOD PASSWORD\n";
    return 2;
  }
  adapter::outbound::ShadowSocksOption o;
  o.name = "bench";
  o.server = "127.0.0.1";
  o.port = std::stoi(argv[2]);
  o.cipher = argv[3];
  o.password = argv[4];
  auto out = adapter::outbound::NewShadowSocks(o, adapter::outbound::testing::TestEnvironment());
  if (!out) {
    std::cerr << out.error().Text() << "\n";
    return 1;
  }
  runtime::WorkerPool workers(1);
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("0.0.0.0/0")});
  auto tunnel = std::make_shared<OutboundTunnel>(*out);
  listener::AuthServer cfg;
  cfg.enable = true;
  cfg.listen = "127.0.0.1:0";
  adapter::inbound::ListenConfig lc(settings, clock::System());
  auto l = listener::mixed::New({&workers, settings, listener::auth::NewStore(), {}, clock::System()},
                                lc, cfg, tunnel);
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
