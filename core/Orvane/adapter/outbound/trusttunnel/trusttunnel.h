// The trusttunnel outbound: every stream dial is one CONNECT stream to a TrustTunnel server over
// HTTP/2 on TLS or, with `quic`, over HTTP/3 on QUIC; a packet session one CONNECT stream to the
// UDP pseudo host that carries datagram records. The streams share a pool of HTTP connections
// (transport/trusttunnel); this outbound gives the pool its carrier dials (the server dialer and
// the TLS layer of the security keys, ALPN "h2" unless the profile names a list that holds it;
// for QUIC the TLS 1.3 settings with ALPN "h3", the ECH setting and the congestion controller)
// and maps its operations. With `health-check` every pooled client probes its connection in
// quiet periods; the outcome goes to the debug log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"
#include "transport/trusttunnel/client.h"

namespace orvane::adapter::outbound {

struct TrustTunnelOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string sni;
  bool udp = false;
  bool health_check = false;
  bool quic = false;
  std::string congestion_controller;
  int64_t cwnd = 0;
  std::string bbr_profile;
  int64_t max_connections = 0;
  int64_t min_streams = 0;
  int64_t max_streams = 0;
  stack::TLSOptions tls;            // skip-cert-verify, fingerprint, client certificate
  stack::SecurityOptions security;  // alpn, client-fingerprint, ech-opts
  static const structure::Fields& StructureFields();
};

class TrustTunnel final : public ProtocolOutbound {
 public:
  TrustTunnel(BaseOption base, EnvironmentPtr env, TrustTunnelOption opt, stack::StackPtr stack)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        stack_(std::move(stack)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  Status Close() override;

  const TrustTunnelOption& Option() const { return option_; }
  const stack::Stack& TransportStack() const { return *stack_; }
  transport::trusttunnel::PoolClient& Pool();

 private:
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption, EnvironmentPtr);
  Task<Result<net::ConnPtr>> DialCarrier();
  Task<Result<transport::trusttunnel::QuicDialed>> DialQuic();

  TrustTunnelOption option_;
  stack::StackPtr stack_;
  std::shared_ptr<const component::tls::client::Config> quic_tls_;
  std::unique_ptr<transport::trusttunnel::PoolClient> pool_;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption opt, EnvironmentPtr env);

// Registers the type word "trusttunnel".
void RegisterTrustTunnel(Registry& r);

}  // namespace orvane::adapter::outbound
