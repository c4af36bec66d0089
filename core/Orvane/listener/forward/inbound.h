// The named "tunnel" entry of `listeners`: a port forward on every configured address. (The
// top-level `tunnels` list is reconciled by the listener registry itself.)
#pragma once

#include <memory>
#include <vector>

#include "listener/inbound/inbound.h"
#include "listener/forward/forward.h"

namespace orvane::listener::forward {

struct TunnelOption {
  inbound::BaseOption base;
  std::vector<std::string> network;
  std::string target;
  static const structure::Fields& StructureFields();
};
std::string OptionToString(const TunnelOption& o);

class ForwardListener final : public inbound::Base {
 public:
  static Result<std::shared_ptr<ForwardListener>> New(std::shared_ptr<TunnelOption> o);
  ~ForwardListener() override;
  std::string Address() const override;
  Status Close() override;
  constant::InboundConfigPtr Config() const override { return config_ptr_; }
  Status Listen(constant::TunnelPtr tunnel) override;

 private:
  ForwardListener(std::shared_ptr<TunnelOption> o, constant::InboundConfigPtr c, netip::Addr a,
                  utils::IntRanges<uint16_t> p)
      : Base(&o->base, a, std::move(p)), opt_(std::move(o)), config_ptr_(std::move(c)) {}
  std::shared_ptr<TunnelOption> opt_;
  constant::InboundConfigPtr config_ptr_;
  std::vector<std::shared_ptr<Listener>> tcp_;
  std::vector<std::shared_ptr<PacketConn>> udp_;
};

}  // namespace orvane::listener::forward

namespace orvane::listener {

// Registers "tunnel".
void RegisterTunnel(inbound::InboundTypes& types);

}  // namespace orvane::listener
