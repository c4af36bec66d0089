// The HTTP proxy inbound as the configuration names it: the named "http" entry of `listeners`
// and the fixed `port` slot.
#pragma once

#include "listener/inbound/inbound.h"

namespace orvane::listener {

// Registers "http" and `port`.
void RegisterHttp(inbound::InboundTypes& types);

}  // namespace orvane::listener
