#include "adapter/outbound/stack/h2grpc.h"

#include <map>
#include <mutex>

#include "transport/gun/gun.h"
#include "transport/h2/h2.h"

namespace orvane::adapter::outbound::stack {

namespace {

// The host of a "host:port" address (brackets of an IPv6 literal taken off).
std::string HostOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// What a pool was made for; a stack at the same address with other settings gets a new pool.
std::string PoolKey(const Stack& s) {
  const GrpcOptions& g = s.Net().grpc_opts;
  return s.Settings().subject + "|" + s.Settings().server_name + "|" + s.Security() + "|" +
         g.grpc_service_name + "|" + g.grpc_user_agent + "|" + std::to_string(g.ping_interval) +
         "|" + std::to_string(g.max_connections) + "|" + std::to_string(g.min_streams) + "|" +
         std::to_string(g.max_streams);
}

struct GrpcPools {
  std::mutex mu;
  std::map<const Stack*, std::pair<std::string, std::shared_ptr<transport::gun::Client>>> pools;

  std::shared_ptr<transport::gun::Client> For(const Stack& s, const clock::ClockPtr& clk) {
    std::string key = PoolKey(s);
    std::lock_guard lk(mu);
    auto& slot = pools[&s];
    if (slot.second && slot.first == key) return slot.second;
    const GrpcOptions& g = s.Net().grpc_opts;
    transport::gun::Config cfg;
    cfg.service_name = g.grpc_service_name;
    cfg.user_agent = g.grpc_user_agent;
    cfg.ping_interval = g.ping_interval;
    cfg.host = s.Settings().tls && !s.Settings().server_name.empty() ? s.Settings().server_name
                                                                      : s.Settings().addr;
    transport::gun::TransportOptions opt;
    opt.clock = clk;
    // A camouflage layer carries HTTP/2 inside a look-alike handshake: no ALPN to check.
    opt.check_alpn = s.Security().empty() || s.Security() == "tls";
    auto maker = [cfg, opt] {
      // Every connection comes from the call that needs it (Dial's offered connection).
      return transport::gun::Transport::New(nullptr, nullptr, cfg, opt);
    };
    slot = {key, std::make_shared<transport::gun::Client>(maker, g.max_connections, g.min_streams,
                                                          g.max_streams)};
    return slot.second;
  }

  void Close() {
    std::vector<std::shared_ptr<transport::gun::Client>> clients;
    {
      std::lock_guard lk(mu);
      for (const auto& [stack, slot] : pools) clients.push_back(slot.second);
    }
    for (const auto& c : clients) (void)c->Close();
  }
};

}  // namespace

Task<Result<net::ConnPtr>> H2Layer(const context::Context& ctx, net::ConnPtr conn,
                                   const Stack& s) {
  transport::h2::H2Config cfg;
  cfg.hosts = s.Net().h2_opts.host;
  if (cfg.hosts.empty()) cfg.hosts.emplace_back(kH2PlaceholderHost);
  cfg.path = s.Net().h2_opts.path;
  transport::h2::SessionOptions opt;
  opt.clock = ctx.Clock();
  co_return co_await transport::h2::StreamH2Conn(ctx, std::move(conn), std::move(cfg), opt);
}

Task<Result<net::ConnPtr>> HTTPLayer(const context::Context&, net::ConnPtr conn, const Stack& s) {
  const HTTPOptions& o = s.Net().http_opts;
  transport::h2::HTTPConfig cfg;
  cfg.method = o.method;
  cfg.host = HostOf(s.Settings().addr);
  cfg.path = o.path;
  cfg.headers = o.headers;
  co_return transport::h2::StreamHTTPConn(std::move(conn), std::move(cfg));
}

PooledLayer GrpcLayer() {
  auto pools = std::make_shared<GrpcPools>();
  return {[pools](const context::Context& ctx, net::ConnPtr conn,
                  const Stack& s) -> Task<Result<net::ConnPtr>> {
            auto client = pools->For(s, ctx.Clock());
            co_return co_await client->Dial(ctx, std::move(conn));
          },
          [pools] { pools->Close(); }};
}

}  // namespace orvane::adapter::outbound::stack
