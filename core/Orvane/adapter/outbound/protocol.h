// What every protocol outbound (an outbound that reaches one configured proxy server) shares: the
// server address made from the server and port keys, the base built from the common keys, the
// dial of the carrier connection to the server with its connect-error text, the guard that ties a
// handshake to the dial's context, and the plain TLS client layer with the certificate options
// of the HTTP and SOCKS5 proxies.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/ca/ca.h"

namespace orvane::adapter::outbound {

// "host:port", the port in decimal; a server text holding a colon goes in square brackets.
std::string ServerAddress(const std::string& server, int64_t port);

// The base record of a protocol outbound from the common keys.
BaseOption ProtocolBaseOption(const BasicOption& basic, std::string name, std::string addr,
                              constant::AdapterType type, bool udp);

// The base of every protocol outbound: the common answers of Base, and the proxy information that
// also names the dialer-proxy.
class ProtocolOutbound : public Base {
 public:
  ProtocolOutbound(BaseOption base, EnvironmentPtr env, std::string dialer_proxy)
      : Base(std::move(base), std::move(env)), dialer_proxy_(std::move(dialer_proxy)) {}
  constant::ProxyInfo ProxyInfo() const override {
    auto i = Base::ProxyInfo();
    i.dialer_proxy = dialer_proxy_;
    return i;
  }

 private:
  std::string dialer_proxy_;
};

// Makes the base and gives it its dialer (the engine's API dialer, the dialer-proxy, or a plain
// dialer with the base's dial options).
template <class T, class... Args>
std::shared_ptr<T> MakeProtocolOutbound(const BasicOption& basic, Args&&... args) {
  auto out = std::make_shared<T>(std::forward<Args>(args)...);
  out->SetDialer(basic.NewDialer(out->Env(), out->DialOptions()));
  return out;
}

// "%s connect error: %w" with the server address.
Error ConnectError(const std::string& addr, const Error& cause);

// Dials "tcp" to the base's server address through its dialer; failures carry ConnectError.
Task<Result<net::ConnPtr>> DialServer(const Base& b, const context::Context& ctx);

// Closes a connection when a dial step fails after it was opened; Release() once it is handed on.
class CloseOnFailure {
 public:
  explicit CloseOnFailure(net::ConnPtr c) : c_(std::move(c)) {}
  CloseOnFailure(const CloseOnFailure&) = delete;
  CloseOnFailure& operator=(const CloseOnFailure&) = delete;
  ~CloseOnFailure() {
    if (c_) (void)c_->Close();
  }
  void Release() { c_.reset(); }

 private:
  net::ConnPtr c_;
};

// The protocol's stream over a raw connection the outbound opened (a TCP connection to its
// server, a kcptun stream, an mKCP session): self.StreamConnContext on it (closing it when that
// fails), handed out as the outbound's connection.
template <class P>
Task<Result<constant::ConnPtr>> StreamOver(P& self, const context::Context& ctx, net::ConnPtr raw,
                                           const constant::Metadata& m) {
  CloseOnFailure guard(raw);
  auto s = co_await self.StreamConnContext(ctx, raw, m);
  if (!s) co_return Fail(s.error());
  guard.Release();
  co_return NewConn(std::move(*s), self);
}

// The stream dial of a protocol outbound: dials its server, then StreamOver that connection.
template <class P>
Task<Result<constant::ConnPtr>> DialStream(P& self, const context::Context& ctx,
                                           const constant::Metadata& m) {
  auto c = co_await DialServer(self, ctx);
  if (!c) co_return Fail(c.error());
  co_return co_await StreamOver(self, ctx, std::move(*c), m);
}

// A UDP socket from the base's dialer towards its server, and the server's UDP address resolved
// as the base's datagrams are: the raw connection of the transports that run over datagrams.
Task<Result<std::pair<net::PacketConnPtr, net::NetAddrPtr>>> ServerUDPSocket(
    const Base& b, const context::Context& ctx);

// Runs a handshake step on conn under ctx: conn is closed when ctx ends meanwhile, and ctx's error
// then replaces the step's result.
Task<Status> GuardHandshake(const context::Context& ctx, const net::ConnPtr& conn,
                            std::function<Task<Status>()> step);


}  // namespace orvane::adapter::outbound
