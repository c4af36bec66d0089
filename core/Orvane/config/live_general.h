// The engine's live general settings over the components that own them: GetGeneral reads each
// value from its owner, Update writes the ones the configuration sets. Each value is replaced as a
// whole by its owner, so a reader sees it old or new, never mixed; a record read while an update
// runs may mix old and new values.
#pragma once

#include <functional>

#include "adapter/inbound/inbound.h"
#include "adapter/proxy.h"
#include "component/dialer/settings.h"
#include "component/geodata/geodata.h"
#include "component/http/http.h"
#include "config/config.h"
#include "tunnel/tunnel.h"

namespace orvane::config {

// The owners, held by the engine's root. Every one is required: EngineGeneral refuses a missing
// one (std::invalid_argument "live general settings: no <owner> given"), so a value is never read
// as zero or dropped because an owner was not wired.
struct GeneralOwners {
  tunnel::Tunnel* tunnel = nullptr;               // mode, find-process mode
  component::dialer::Settings* dial = nullptr;    // interface, mark, concurrency, keep-alive
  component::geodata::Settings* geo = nullptr;    // geo-data mode, loader, matcher, URLs
  component::http::Settings* http = nullptr;      // global-ua
  adapter::DelaySettings* delay = nullptr;        // unified-delay
  adapter::inbound::Settings* inbound = nullptr;  // inbound-tfo, inbound-mptcp
  // The resolvers' IPv6 switch and the resource fetcher's entity-tag switch.
  std::function<void(bool)> set_ipv6;
  std::function<bool()> ipv6;
  std::function<void(bool)> set_etag;
  std::function<bool()> etag;
  // Drops the engine's cached interface list.
  std::function<void()> flush_interfaces;
  // Read only, owned by the listeners and the geo updater: fill in the running ports and fixed
  // servers, the authentication users, the LAN and skip-auth lists, allow-lan and bind-address;
  // the periodic geo update's switch and interval.
  std::function<void(Inbound&)> read_inbound;
  std::function<void(General&)> read_geo_update;
};

class EngineGeneral final : public LiveGeneral {
 public:
  explicit EngineGeneral(GeneralOwners owners);
  General Get() const override;
  void Update(const General& g, bool logging) override;

 private:
  GeneralOwners o_;
};

}  // namespace orvane::config
