#include "listener/mixed/mixed.h"

#include "listener/http/http.h"

namespace orvane::listener::mixed {

using adapter::inbound::Additions;
using net::Task;

Task<void> HandleConn(net::ConnPtr c, constant::TunnelPtr t, auth::AuthStorePtr store,
                      const Additions& adds, socks::AssociationsPtr assoc, clock::ClockPtr clock,
                      component::ca::TrustStorePtr trust) {
  auto bc = net::wrap::BufferedConn::New(std::move(c));
  auto first = co_await bc->Peek(1);
  if (!first) {
    (void)bc->Close();
    co_return;
  }
  // One task to wait for, whichever protocol: the frame, which lives as long as the
  // connection, holds one awaited task instead of one per protocol.
  Task<void> serve;
  switch ((*first)[0]) {
    case 4:
      serve = socks::HandleSocks4(std::move(bc), std::move(t), std::move(store), adds);
      break;
    case 5:
      serve = socks::HandleSocks5(std::move(bc), std::move(t), std::move(store), adds, assoc);
      break;
    default:
      serve = http::HandleConn(std::move(bc), std::move(t), std::move(store), adds, clock, trust);
  }
  co_await std::move(serve);
}

Result<stream::ListenerPtr> New(const Env& env, const adapter::inbound::ListenConfig& lc,
                                const AuthServer& cfg, constant::TunnelPtr tunnel,
                                Additions additions, socks::AssociationsPtr assoc) {
  // Its https targets are checked against the engine's trust pool: a listener without it would
  // refuse every one of them.
  if (!env.trust) return Fail(Error::New("mixed listener: no trust pool given"));
  auto handler = [assoc, clock = env.clock, trust = env.trust](
                     net::ConnPtr c, constant::TunnelPtr t, auth::AuthStorePtr store,
                     const Additions& adds) -> Task<void> {
    return HandleConn(std::move(c), std::move(t), std::move(store), adds, assoc, clock, trust);
  };
  return stream::Listener::New(env, lc, cfg, std::move(tunnel), std::move(additions),
                               kDefaultInName, std::move(handler));
}

}  // namespace orvane::listener::mixed
