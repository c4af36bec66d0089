#include "listener/shadowtls/builder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "listener/inner/inner.h"

namespace orvane::listener::shadowtls {

namespace st = transport::shadowtls;
namespace asio = boost::asio;

namespace {

st::DialFunc DialThrough(constant::TunnelPtr tunnel, std::string proxy, clock::ClockPtr clock) {
  return [tunnel, proxy, clock](const context::Context&, const std::string&,
                                const std::string& address) -> net::Task<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    co_return inner::HandleTcp(ex, tunnel, address, proxy, clock);
  };
}

// The system's resolver: the wildcard server-name check looks at every address of the name.
net::Task<Result<std::vector<netip::Addr>>> Resolve(const context::Context&,
                                                    const std::string& host) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver r(ex);
  auto [ec, results] =
      co_await r.async_resolve(host, "443", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(net::SysError("lookup " + host, ec));
  std::vector<netip::Addr> out;
  for (const auto& e : results) {
    auto a = e.endpoint().address();
    if (a.is_v4()) {
      out.push_back(netip::AddrFrom4(a.to_v4().to_bytes()));
    } else {
      out.push_back(netip::AddrFrom16(a.to_v6().to_bytes()));
    }
  }
  co_return out;
}

}  // namespace

int WildcardMode(const std::string& word) {
  if (word == "all") return 2;
  if (word == "authed") return 1;
  return 0;
}

Result<st::ServerConfigPtr> New(constant::TunnelPtr tunnel, const config::ShadowTLSSettings& s,
                                clock::ClockPtr clock) {
  std::optional<std::map<std::string, st::HandshakeConfig>> per_name;
  if (s.version > 1) {
    per_name.emplace();
    for (const auto& [name, h] : s.handshake_for_server_name) {
      (*per_name)[name] = {h.dest, DialThrough(tunnel, h.proxy, clock)};
    }
  }
  std::vector<st::User> users;
  for (const auto& u : s.users) users.push_back({u.name, u.password});
  st::HandshakeConfig def{s.handshake.dest, DialThrough(tunnel, s.handshake.proxy, clock)};
  return st::NewServerConfig(s.version, s.password, std::move(users), std::move(def), per_name,
                             s.strict_mode, WildcardMode(s.wildcard_sni), clock, Resolve);
}

net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, st::ServerConfigPtr cfg) {
  auto out = co_await st::Server(context::Background(), conn, cfg.get());
  if (!out) {
    (void)conn->Close();
    co_return nullptr;
  }
  co_return *out;
}

}  // namespace orvane::listener::shadowtls
