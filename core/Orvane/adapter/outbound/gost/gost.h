// The gost-relay outbound: every stream and every UDP association is one relay connection to the
// server (optionally under TLS, optionally inside a one-stream smux session) carrying one relay
// request; see transport/gost.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/options.h"
#include "transport/gost/relay.h"

namespace orvane::adapter::outbound {

struct GostRelayOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  bool forward = false;
  bool udp = false;
  bool tls = false;
  bool mux = false;
  std::string sni;
  std::string username;
  std::string password;
  stack::TLSOptions tls_opts;  // skip-cert-verify, name-cert-verify, fingerprint, certificate, private-key
  std::string client_fingerprint;
  static const structure::Fields& StructureFields();
};

class GostRelay final : public ProtocolOutbound {
 public:
  GostRelay(BaseOption base, EnvironmentPtr env, GostRelayOption opt)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override {
    auto i = ProtocolOutbound::ProxyInfo();
    i.smux = option_.mux;
    return i;
  }
  const GostRelayOption& Option() const { return option_; }
  // The relay dialer over this outbound's own dialer (set by NewGostRelay).
  void SetRelay(std::shared_ptr<transport::gost::RelayDialer> r) { relay_ = std::move(r); }

 private:
  GostRelayOption option_;
  std::shared_ptr<transport::gost::RelayDialer> relay_;
};

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption opt, EnvironmentPtr env);

// Registers the type word "gost-relay".
void RegisterGostRelay(Registry& r);

}  // namespace orvane::adapter::outbound
