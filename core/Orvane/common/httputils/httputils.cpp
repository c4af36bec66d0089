#include "common/httputils/httputils.h"

#include <cctype>

#include "constant/metadata.h"

namespace orvane::httputils {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string s(name);
  for (char c : s) {
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) < 0x21) return s;
  }
  bool upper = true;
  for (auto& c : s) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return s;
}

namespace {
const context::Key<ClientTrace> kTraceKey;
}  // namespace

const context::Key<NetAddrPtr>& LocalAddrContextKey() {
  static const context::Key<NetAddrPtr> key;
  return key;
}

Request ServerRequest(const context::Context& base, const net::Conn& conn) {
  Request r;
  if (auto ra = conn.RemoteAddr()) r.RemoteAddr = ra->String();
  r.Ctx = context::WithValue(base, LocalAddrContextKey(), conn.LocalAddr());
  return r;
}

void SetAddrFromRequest(NetAddr& addr, const Request& request) {
  if (!request.RemoteAddr.empty()) {
    constant::Metadata m;
    if (m.SetRemoteAddress(request.RemoteAddr)) addr.remoteAddr = netip::TCPAddrFrom(m.AddrPort());
  }
  if (const NetAddrPtr* local = request.Ctx.Value(LocalAddrContextKey()); local && *local) {
    addr.localAddr = *local;
  }
}

context::Context WithClientTrace(const context::Context& ctx, ClientTrace trace) {
  if (const ClientTrace* old = ContextClientTrace(ctx); old && old->GotConn) {
    if (!trace.GotConn) {
      trace.GotConn = old->GotConn;
    } else {
      trace.GotConn = [first = std::move(trace.GotConn),
                       then = old->GotConn](const GotConnInfo& info) {
        first(info);
        then(info);
      };
    }
  }
  return context::WithValue(ctx, kTraceKey, std::move(trace));
}

const ClientTrace* ContextClientTrace(const context::Context& ctx) { return ctx.Value(kTraceKey); }

void TraceGotConn(const context::Context& ctx, const GotConnInfo& info) {
  if (const ClientTrace* t = ContextClientTrace(ctx); t && t->GotConn) t->GotConn(info);
}

context::Context NewAddrContext(const std::shared_ptr<NetAddr>& addr, const context::Context& ctx) {
  ClientTrace trace;
  trace.GotConn = [weak = std::weak_ptr<NetAddr>(addr)](const GotConnInfo& info) {
    auto a = weak.lock();
    if (!a || !info.Conn) return;
    a->localAddr = info.Conn->LocalAddr();
    a->remoteAddr = info.Conn->RemoteAddr();
  };
  return WithClientTrace(ctx, std::move(trace));
}

}  // namespace orvane::httputils
