// The trojan outbound: streams and datagrams to one Trojan server. Every connection runs the TLS
// layer (or its camouflage replacement) and the network's transport from the transport stack,
// optionally a Shadowsocks AEAD stream inside it (ss-opts), then the Trojan request: the password
// key, the command (1 connect, 3 UDP associate) and the destination. The server answers nothing;
// the payload follows at once. Datagrams travel as Trojan UDP frames on such a stream, each with
// its own destination.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"
#include "transport/shadowsocks/core/cipher.h"

namespace orvane::adapter::outbound {

// `ss-opts`: a Shadowsocks AEAD layer inside the transport.
struct TrojanSSOption {
  bool enabled = false;
  std::string method;
  std::string password;
  static const structure::Fields& StructureFields();
};

struct TrojanOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string password;
  std::string sni;
  bool udp = false;
  stack::TransportOptions transport;  // network, TLS keys, camouflage and transport sub-records
  TrojanSSOption ss_opts;
  static const structure::Fields& StructureFields();
};

class Trojan final : public ProtocolOutbound {
 public:
  Trojan(BaseOption base, EnvironmentPtr env, TrojanOption opt, std::string key,
         stack::StackPtr stack, transport::shadowsocks::core::CipherPtr ss)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        key_(std::move(key)),
        stack_(std::move(stack)),
        ss_(std::move(ss)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // Closes the connections of the stack's layers (a gRPC pool).
  Status Close() override {
    if (stack_) stack_->Close();
    return Ok();
  }

  // The stack's layers, the ss-opts stream and the Trojan request on an open connection to the
  // server (command 3 for a UDP metadata).
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);

  const TrojanOption& Option() const { return option_; }
  // The 56-character key sent in place of the password.
  const std::string& Key() const { return key_; }
  const stack::Stack& TransportStack() const { return *stack_; }

 private:
  TrojanOption option_;
  std::string key_;
  stack::StackPtr stack_;
  transport::shadowsocks::core::CipherPtr ss_;  // null without ss-opts
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption opt, EnvironmentPtr env);

// Registers the type word "trojan".
void RegisterTrojan(Registry& r);

}  // namespace orvane::adapter::outbound
