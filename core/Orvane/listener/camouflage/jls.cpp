// "jls": the JLS layer; the user its password names becomes the inbound user.
#include "listener/camouflage/camouflage.h"
#include "listener/jls/builder.h"

namespace orvane::listener::camouflage {

namespace {

net::Task<net::ConnPtr> JLSHandshake(net::ConnPtr conn, transport::jls::ServerConfigPtr cfg,
                                     adapter::inbound::Additions& additions,
                                     std::chrono::milliseconds timeout) {
  conn = co_await jls::Handshake(std::move(conn), std::move(cfg), timeout);
  if (!conn) co_return nullptr;
  if (auto user = transport::jls::UserFromConn(conn)) {
    additions.push_back(adapter::inbound::WithInUser(*user));
  }
  co_return conn;
}

}  // namespace

Result<Layer> JLSLayer(const Records& r, const constant::TunnelPtr& tunnel, clock::ClockPtr clock) {
  if (!r.jls) return Fail("jls is not supported by this build");
  auto cfg = jls::New(tunnel, *r.jls, std::move(clock));
  if (!cfg) return Fail(cfg.error());
  return Layer{.handshake = [cfg = *cfg](net::ConnPtr conn, adapter::inbound::Additions& additions,
                                         std::chrono::milliseconds timeout) {
    return JLSHandshake(std::move(conn), cfg, additions, timeout);
  }};
}

}  // namespace orvane::listener::camouflage
