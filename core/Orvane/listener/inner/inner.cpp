#include "listener/inner/inner.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/http/http.h"

namespace orvane::listener::inner {

namespace {

// Holds the tunnel for as long as it handles the connection.
net::Task<void> Serve(constant::TunnelPtr tunnel, net::ConnPtr conn, constant::MetadataPtr m) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

}  // namespace

Result<net::ConnPtr> HandleTcp(const net::Executor& ex, const constant::TunnelPtr& tunnel,
                               std::string_view address, const std::string& proxy) {
  if (!tunnel) return Fail("tunnel uninitialized");
  auto m = std::make_shared<constant::Metadata>();
  m->net_work = constant::NetWork::kTCP;
  m->type = constant::Type::kInner;
  m->dns_mode = constant::DNSMode::kNormal;
  m->process = std::string(kProcessName);
  if (!proxy.empty()) m->special_proxy = proxy;
  if (auto s = m->SetRemoteAddress(address); !s) return Fail(s.error());
  // Both ends live on the caller's executor (the pipe is single-threaded); the tunnel's dispatch
  // runs there as a task of its own, so the caller never waits for routing.
  auto [caller, tunnel_end] = net::Pipe(ex);
  runtime::Spawn(ex, Serve(tunnel, tunnel_end, std::move(m)), "inner tcp");
  return caller;
}

namespace {

class InnerDialer final : public net::Dialer {
 public:
  explicit InnerDialer(constant::TunnelPtr tunnel) : tunnel_(std::move(tunnel)) {}

  boost::asio::awaitable<Result<net::ConnPtr>> DialContext(
      const context::Context& ctx, const std::string& network,
      const netip::Destination& dest) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      co_return Fail(Errorf("unsupported network %s", network));
    }
    std::string proxy;
    if (const auto* p = ctx.Value(component::http::SpecialProxyKey())) proxy = *p;
    auto ex = co_await boost::asio::this_coro::executor;
    co_return HandleTcp(ex, tunnel_, dest.String(), proxy);
  }

  boost::asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(
      const context::Context&, const std::string& network, const std::string&,
      const netip::AddrPort&) override {
    co_return Fail(Errorf("unsupported network %s", network));
  }

 private:
  constant::TunnelPtr tunnel_;
};

}  // namespace

net::DialerPtr New(constant::TunnelPtr tunnel) {
  return std::make_shared<InnerDialer>(std::move(tunnel));
}

}  // namespace orvane::listener::inner
