// Network addresses of the connection under an HTTP exchange, for the stream connections that
// HTTP-based transports build on it, and uniform closing of HTTP transports.
//
// The engine's HTTP servers and clients are its own (Beast parsers over our connections), so the
// facilities they share with this package are defined here: the local-address value a server puts
// into each request's context, the client trace a request's context may carry (its GotConn hook is
// called by a transport each time it obtains a connection for a request), and the optional closing
// capabilities of a transport.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/netip/netaddr.h"

namespace orvane::httputils {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper case,
// the rest lower case. A name holding a space, a colon or a control byte is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

using netip::NetAddrPtr;

// The two addresses of an HTTP exchange's connection; either may be null.
struct NetAddr {
  NetAddrPtr remoteAddr;
  NetAddrPtr localAddr;

  NetAddrPtr RemoteAddr() const { return remoteAddr; }
  NetAddrPtr LocalAddr() const { return localAddr; }
};

// Key of the local address of the connection a server accepted a request on.
const context::Key<NetAddrPtr>& LocalAddrContextKey();

// What a server knows of an incoming request besides its header: the peer's address text as the
// server saw it ("ip:port", may be empty) and the request's context.
struct Request {
  std::string RemoteAddr;
  context::Context Ctx;
};

// The request a server builds for a request read from conn: the peer's address text and a child of
// base carrying conn's local address.
Request ServerRequest(const context::Context& base, const net::Conn& conn);

// Fills remoteAddr from the request's remote-address text (a TCP address of the IP, unmapped, and
// port; left as it was when the text is empty or not "host:port") and localAddr from the request's
// local-address value when it has one.
void SetAddrFromRequest(NetAddr& addr, const Request& request);

// Client trace hooks a request's context may carry.
struct GotConnInfo {
  net::ConnPtr Conn;
  bool Reused = false;
};
struct ClientTrace {
  std::function<void(const GotConnInfo&)> GotConn;
};

// A child of ctx carrying trace. Hooks of a trace ctx already carries still run, after trace's.
context::Context WithClientTrace(const context::Context& ctx, ClientTrace trace);
// The trace ctx carries, or null.
const ClientTrace* ContextClientTrace(const context::Context& ctx);
// Called by a transport when it has obtained conn for a request made with ctx.
void TraceGotConn(const context::Context& ctx, const GotConnInfo& info);

// A child of ctx whose client trace copies the obtained connection's local and remote addresses
// into *addr each time a request made with it obtains a connection. The record is written without
// a lock from the task that obtains the connection, and only while it is still alive (pass a
// shared_ptr aliasing the record's owner).
context::Context NewAddrContext(const std::shared_ptr<NetAddr>& addr, const context::Context& ctx);

// Optional capabilities of an HTTP transport.
class closeIdleTransport {
 public:
  virtual ~closeIdleTransport() = default;
  virtual void CloseIdleConnections() = 0;
};
class closeHttp2Connections {
 public:
  virtual ~closeHttp2Connections() = default;
  virtual void CloseHttp2Connections() = 0;
};
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

// Uses each capability the transport has, in this order: closes its idle connections, its HTTP/2
// connections, then the transport itself (whose result is ignored).
template <class Transport>
requires std::is_polymorphic_v<Transport>
void CloseTransport(Transport& t) {
  if (auto* c = dynamic_cast<closeIdleTransport*>(&t)) c->CloseIdleConnections();
  if (auto* c = dynamic_cast<closeHttp2Connections*>(&t)) c->CloseHttp2Connections();
  if (auto* c = dynamic_cast<Closer*>(&t)) (void)c->Close();
}

}  // namespace orvane::httputils
