// The hysteria outbound: TCP relays and UDP sessions to one Hysteria (version 1) server over
// QUIC, sending at the rate the server's hello agrees with Brutal, with XPlus obfuscation, the
// wechat-video disguise and port hopping as the options choose.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/options.h"
#include "component/tls/client/client.h"
#include "transport/hysteria/core/client.h"
#include "transport/quic/endpoint/core.h"

namespace orvane::adapter::outbound {

struct HysteriaOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string ports;
  std::string protocol;
  std::string obfs_protocol;
  std::string up;
  int64_t up_speed = 0;  // Mbit/s
  std::string down;
  int64_t down_speed = 0;  // Mbit/s
  std::string auth;        // standard Base64
  std::string auth_string;
  std::string obfs;
  std::string sni;
  ECHOptions ech_opts;
  stack::TLSOptions tls;  // skip-cert-verify, name-cert-verify, fingerprint, client certificate
  std::vector<std::string> alpn;
  int64_t receive_window_conn = 0;
  int64_t receive_window = 0;
  bool disable_mtu_discovery = false;
  bool fast_open = false;
  int64_t hop_interval = 0;  // seconds
  static const structure::Fields& StructureFields();

  // (send rate, receive rate) in bytes per second from up and down.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

class Hysteria final : public ProtocolOutbound {
 public:
  Hysteria(BaseOption base, EnvironmentPtr env, HysteriaOption opt)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)) {}
  ~Hysteria() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  // Closes the connection; later dials fail with "closed".
  Status Close() override;

  const HysteriaOption& Option() const { return option_; }
  uint64_t SendBps() const { return send_bps_; }
  uint64_t RecvBps() const { return recv_bps_; }
  const std::string& Auth() const { return auth_; }
  const transport::quic::endpoint::ClientOptions& Quic() const { return quic_; }
  const std::shared_ptr<const component::tls::client::Config>& TlsConfig() const { return tls_; }
  const std::shared_ptr<transport::hysteria::Client>& Client() const { return client_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption opt, EnvironmentPtr env);
  Task<Result<transport::hysteria::Dialed>> DialQuic(const context::Context& ctx);

  HysteriaOption option_;
  transport::quic::endpoint::ClientOptions quic_;
  std::shared_ptr<const component::tls::client::Config> tls_;
  std::shared_ptr<const ECHConfig> ech_;
  transport::hysteria::ObfuscatorPtr obfs_;
  uint64_t send_bps_ = 0, recv_bps_ = 0;
  std::string auth_;
  std::shared_ptr<transport::hysteria::Client> client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption opt, EnvironmentPtr env);

// Registers the type word "hysteria".
void RegisterHysteria(Registry& r);

}  // namespace orvane::adapter::outbound
