/*
 * Joins the JLS transport to the tunnel: New builds the server config, whose fallback dial goes
 * through inner::HandleTcp, and Handshake runs that config on one accepted connection, timing it
 * on the config's own clock.
 */
#include "listener/jls/builder.h"

#include <boost/asio/this_coro.hpp>

#include "listener/inner/inner.h"
#include "log/log.h"

namespace orvane::listener::jls {

namespace tj = transport::jls;
namespace asio = boost::asio;

Result<tj::ServerConfigPtr> New(constant::TunnelPtr tunnel, const config::JLSSettings& s, clock::ClockPtr clock) {
  std::vector<component::tls::client::JlsUser> users;
  for (const auto& u : s.users) users.push_back({u.username, u.password});
  // An empty ALPN list is passed on as no value, not as an empty list.
  std::optional<std::vector<std::string>> alpn;
  if (!s.alpn.empty()) alpn = s.alpn;
  // Captures by value, because the dial runs after New has returned and s is only a reference.
  auto dial = [tunnel, proxy = s.proxy, clock](const context::Context&, const std::string&,
                                               const std::string& address) -> net::Task<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    co_return inner::HandleTcp(ex, tunnel, address, proxy, clock);
  };
  return tj::NewServerConfig(s.sni, s.dest, users, s.rate_limit, dial, std::move(alpn), clock);
}

net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, tj::ServerConfigPtr cfg, std::chrono::milliseconds timeout) {
  // The handshake has its time; a relayed client has as long as it keeps the fallback busy.
  (void)conn->SetReadDeadline(cfg->clock->Now() + timeout);
  auto out = co_await tj::Server(context::Background(), conn, cfg.get());
  if (!out) {
    if (!Is(out.error(), tj::ErrRelayedToFallback())) log::Debugln("[JLS] %s", out.error().Text());
    (void)conn->Close();
    co_return nullptr;
  }
  (void)conn->SetReadDeadline({});
  // The deadline was cleared first, so the handshake's limit can't end later reads.
  co_return *out;
}

}  // namespace orvane::listener::jls
