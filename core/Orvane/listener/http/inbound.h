// The HTTP proxy inbound as the configuration names it: the named "http" entry of `listeners`
// and the fixed `port` slot.
#pragma once

#include "listener/inbound/inbound.h"

namespace orvane::listener::http {

// Registers "http" and `port`.
void Register(inbound::InboundTypes& types);

}  // namespace orvane::listener::http
