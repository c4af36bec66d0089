// The http outbound: every stream goes through a remote HTTP proxy as one CONNECT request on its
// own connection (optionally inside TLS with the proxy), with basic credentials and extra header
// lines. It carries no UDP.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"

namespace orvane::adapter::outbound {

struct HttpOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  std::string sni;
  stack::TLSOptions tls_opts;  // the plain TLS keys
  std::map<std::string, std::string> headers;
  static const structure::Fields& StructureFields();
};

// The product token of the CONNECT request's User-Agent line.
inline constexpr std::string_view kHttpUserAgent = "Orvane/1.1";

class Http final : public ProtocolOutbound {
 public:
  Http(BaseOption base, EnvironmentPtr env, HttpOption opt, stack::StackPtr stack)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        stack_(std::move(stack)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  // The TLS layer (when configured) and the CONNECT exchange on an open connection to the proxy.
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);
  const HttpOption& Option() const { return option_; }

 private:
  // The CONNECT request as sent.
  std::string Request(const constant::Metadata& m) const;
  Task<Result<net::ConnPtr>> ShakeHand(net::ConnPtr c, const constant::Metadata& m);

  HttpOption option_;
  stack::StackPtr stack_;
};

Result<std::shared_ptr<Http>> NewHttp(HttpOption opt, EnvironmentPtr env);

// Registers the type word "http".
void RegisterHttp(Registry& r);

// "HTTP need auth", "CONNECT method not allowed by proxy".
const Error& ErrHttpNeedAuth();
const Error& ErrConnectNotAllowed();

}  // namespace orvane::adapter::outbound
