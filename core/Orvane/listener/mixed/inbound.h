// The mixed inbound as the configuration names it: the named "mixed" entry of `listeners` and the
// fixed `mixed-port` slot (SOCKS and HTTP on one port, with the SOCKS UDP companion).
#pragma once

#include "listener/inbound/inbound.h"

namespace orvane::listener {

// Registers "mixed" and `mixed-port`.
void RegisterMixed(inbound::InboundTypes& types);

}  // namespace orvane::listener
