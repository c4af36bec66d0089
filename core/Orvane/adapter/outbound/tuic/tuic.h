// The tuic outbound: TCP relays and UDP associations to one TUIC server over QUIC, version 4
// (token) or version 5 (UUID and password), through the TUIC pool. UDP travels by TUIC's own
// relay (datagrams or unidirectional streams) or, with udp-over-stream, as UDP-over-TCP inside one
// TUIC stream.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/options.h"
#include "component/tls/client/client.h"
#include "transport/quic/endpoint/core.h"
#include "transport/tuic/pool.h"

namespace orvane::adapter::outbound {

struct TuicOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string token;
  std::string uuid;
  std::string password;
  std::string ip;
  int64_t heartbeat_interval = 0;
  std::vector<std::string> alpn;
  bool reduce_rtt = false;
  int64_t request_timeout = 0;
  std::string udp_relay_mode;
  std::string congestion_controller;
  bool disable_sni = false;
  int64_t max_udp_relay_packet_size = 0;
  bool fast_open = false;
  int64_t max_open_streams = 0;
  int64_t cwnd = 0;
  std::string bbr_profile;
  stack::TLSOptions tls;  // skip-cert-verify, name-cert-verify, fingerprint, client certificate
  int64_t recv_window_conn = 0;
  int64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  int64_t max_datagram_frame_size = 0;
  std::string sni;
  ECHOptions ech_opts;
  bool udp_over_stream = false;
  int64_t udp_over_stream_version = 0;
  static const structure::Fields& StructureFields();
};

class Tuic final : public ProtocolOutbound {
 public:
  Tuic(BaseOption base, EnvironmentPtr env, TuicOption opt)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)) {}
  ~Tuic() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  // Ends the pool: its clients close once their relays are released.
  Status Close() override;
  bool SupportUOT() const override { return true; }

  const TuicOption& Option() const { return option_; }
  const transport::quic::endpoint::ClientOptions& QuicConfig() const { return quic_; }
  const std::shared_ptr<const component::tls::client::Config>& TlsConfig() const { return tls_; }
  const std::shared_ptr<transport::tuic::PoolClient>& Pool() const { return pool_; }
  // The relay size handed to the clients and the datagram frame size of the QUIC settings.
  size_t RelayPacketSize() const { return relay_size_; }
  // The per-client stream limit.
  int64_t ClientStreamLimit() const { return client_streams_; }
  bool Version4() const { return !option_.token.empty(); }

  // Opens one QUIC connection to the server (what every client of the pool calls).
  Task<Result<transport::tuic::Dialed>> DialQuic(const context::Context& ctx);

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption opt, EnvironmentPtr env);
  TuicOption option_;
  transport::quic::endpoint::ClientOptions quic_;
  std::shared_ptr<const component::tls::client::Config> tls_;
  std::shared_ptr<const ECHConfig> ech_;
  std::shared_ptr<transport::tuic::PoolClient> pool_;
  size_t relay_size_ = 0;
  int64_t client_streams_ = 0;
};

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption opt, EnvironmentPtr env);

// Registers the type word "tuic".
void RegisterTuic(Registry& r);

}  // namespace orvane::adapter::outbound
