// The HTTP proxy listener: CONNECT tunnels, requests in absolute form forwarded over in-memory
// pipes into the tunnel, and upgrade requests (WebSocket) passed through and relayed, with Basic
// proxy authorization against the connection's authenticator.
#pragma once

#include <boost/beast/http/fields.hpp>

#include "common/net/wrap/conns.h"
#include "listener/stream/stream.h"

namespace orvane::listener::http {

using adapter::inbound::Additions;
using net::Task;

inline constexpr const char* kDefaultInName = "DEFAULT-HTTP";
// The largest request or response head read; a longer one ends the connection.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

Result<stream::ListenerPtr> New(const Env& env, const adapter::inbound::ListenConfig& lc,
                                const AuthServer& cfg, constant::TunnelPtr tunnel,
                                Additions additions = {});

// Serves one client connection to its end (the mixed listener passes a buffered connection).
// The pipes into the tunnel and the TLS handshake towards an https target keep their deadlines on
// clock; https targets are checked against trust (null: every https target is refused with
// "tls: no trust pool given"). New refuses an Env without the trust pool ("http listener: no trust
// pool given"; the mixed listener's New likewise, "mixed listener: ...").
Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      const Additions& additions, clock::ClockPtr clock,
                      component::ca::TrustStorePtr trust);

// Header rules, exposed for tests.
void RemoveProxyHeaders(boost::beast::http::fields& h);
void RemoveHopByHopHeaders(boost::beast::http::fields& h);
bool IsUpgradeRequest(const boost::beast::http::fields& h);
// Drops a ":80" port; keeps IPv6 brackets.
std::string RemoveExtraHTTPHostPort(std::string_view host);

}  // namespace orvane::listener::http
