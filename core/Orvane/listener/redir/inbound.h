// The transparent-proxy types: the named "redir" and "tproxy" entries of `listeners` and the
// fixed `redir-port` and `tproxy-port` slots.
#pragma once

#include <memory>
#include <vector>

#include "listener/inbound/inbound.h"
#include "listener/redir/redir.h"

namespace orvane::listener::redir {

struct RedirOption {
  inbound::BaseOption base;
  static const structure::Fields& StructureFields();
};
struct TProxyOption {
  inbound::BaseOption base;
  bool udp = false;
  static const structure::Fields& StructureFields();
};
std::string OptionToString(const RedirOption& o);
std::string OptionToString(const TProxyOption& o);

// "redir" and "tproxy".
class TransparentListener final : public inbound::Base {
 public:
  static Result<std::shared_ptr<TransparentListener>> NewRedir(std::shared_ptr<RedirOption> o);
  static Result<std::shared_ptr<TransparentListener>> NewTProxy(std::shared_ptr<TProxyOption> o);
  ~TransparentListener() override;
  std::string Address() const override;
  Status Close() override;
  constant::InboundConfigPtr Config() const override { return config_ptr_; }
  Status Listen(constant::TunnelPtr tunnel) override;

 private:
  TransparentListener(const inbound::BaseOption* b, bool tproxy, bool udp,
                      std::shared_ptr<void> keep, constant::InboundConfigPtr c, netip::Addr a,
                      utils::IntRanges<uint16_t> p)
      : Base(b, a, std::move(p)),
        tproxy_(tproxy),
        udp_(udp),
        keep_(std::move(keep)),
        config_ptr_(std::move(c)) {}
  bool tproxy_;
  bool udp_;
  std::shared_ptr<void> keep_;  // the option record
  constant::InboundConfigPtr config_ptr_;
  std::vector<std::shared_ptr<Listener>> redirs_;
};

}  // namespace orvane::listener::redir

namespace orvane::listener {

// Registers "redir", "tproxy", `redir-port` and `tproxy-port`.
void RegisterRedir(inbound::InboundTypes& types);

}  // namespace orvane::listener
