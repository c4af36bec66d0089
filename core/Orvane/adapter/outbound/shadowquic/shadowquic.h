// The shadowquic outbound: TCP connections and UDP packet connections to one ShadowQUIC server
// over a single QUIC connection whose TLS 1.3 hello proves a JLS user (the server, recognised by
// its own hello, is taken without a certificate check; an ordinary server is refused after its
// certificate checked out).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "component/tls/client/client.h"
#include "transport/quic/endpoint/core.h"
#include "transport/shadowquic/client.h"

namespace orvane::adapter::outbound {

struct ShadowQuicOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string sni;
  std::vector<std::string> alpn;
  std::vector<std::string> quic_versions;
  bool udp_over_stream = false;
  bool zero_rtt = false;
  int64_t keep_alive_interval = 0;
  std::string congestion_controller;
  std::string up;
  std::string down;
  int64_t cwnd = 0;
  std::string bbr_profile;
  int64_t recv_window_conn = 0;
  int64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  int64_t max_datagram_frame_size = 0;
  int64_t max_open_streams = 0;
  static const structure::Fields& StructureFields();
};

class ShadowQuic final : public ProtocolOutbound {
 public:
  ShadowQuic(BaseOption base, EnvironmentPtr env, ShadowQuicOption opt)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)) {}
  ~ShadowQuic() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Status Close() override;

  const ShadowQuicOption& Option() const { return option_; }
  const transport::quic::endpoint::ClientOptions& QuicConfig() const { return quic_; }
  // The QUIC versions offered, in order: a dial that the server refuses with version negotiation
  // is made again in the next one.
  const std::vector<uint32_t>& QuicVersions() const { return versions_; }
  const std::shared_ptr<const component::tls::client::Config>& TlsConfig() const { return tls_; }
  const std::shared_ptr<transport::shadowquic::Client>& Client() const { return client_; }

 private:
  friend Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption opt, EnvironmentPtr env);
  Task<Result<transport::quic::ConnectionPtr>> Dial(const context::Context& ctx);

  ShadowQuicOption option_;
  transport::quic::endpoint::ClientOptions quic_;
  std::vector<uint32_t> versions_;
  std::shared_ptr<const component::tls::client::Config> tls_;
  std::shared_ptr<transport::shadowquic::Client> client_;
};

// Whether a dial failed because the server refused the QUIC version it was made in (known by the
// error's identity, whatever its text): the outbound then dials again in its next version.
bool RefusedQuicVersion(const Error& e);

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption opt, EnvironmentPtr env);

// Registers the type word "shadowquic".
void RegisterShadowQuic(Registry& r);

}  // namespace orvane::adapter::outbound
