// The TUN listener as its two users see it: the registry's TUN slot (the top-level `tun` section)
// and the named "tun" inbound. Both create it through a Factory, so the engine's root decides
// which implementation runs and tests can put a recording one in its place.
//
// This build has no user-space network stack yet: New, the factory the engine uses, refuses
// every start with "TUN listener is not built yet". A configuration that enables TUN therefore
// logs the registry's start error and reads back disabled, instead of appearing to run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "adapter/inbound/inbound.h"
#include "common/errors/error.h"
#include "constant/tunnel.h"
#include "listener/config/tun.h"

namespace orvane::listener::tun {

// One running TUN adapter with its network stack.
class Listener {
 public:
  virtual ~Listener() = default;
  // The address text the start line reports.
  virtual std::string Address() const = 0;
  // The listener's own copy of its settings, with what it filled in at start.
  virtual config::Tun Config() const = 0;
  // A new configuration left the settings unchanged: refresh what depends on the rest of it.
  virtual void OnReload() = 0;
  virtual Status Close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Starts a TUN listener from a copy of its settings; with no additions its connections carry the
// inbound name "DEFAULT-TUN".
using Factory = std::function<Result<ListenerPtr>(config::Tun options, constant::TunnelPtr tunnel,
                                                  adapter::inbound::Additions additions)>;

// The engine's factory in this build: always fails with "TUN listener is not built yet".
Result<ListenerPtr> New(config::Tun options, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions);

}  // namespace orvane::listener::tun
