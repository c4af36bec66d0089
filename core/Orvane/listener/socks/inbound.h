// The SOCKS inbound as the configuration names it: the named "socks" entry of `listeners` and
// the fixed `socks-port` slot, each a SOCKS4/4a/5 stream listener with its UDP companion. The
// mixed type opens its ports the same way.
#pragma once

#include <functional>

#include "listener/inbound/inbound.h"
#include "listener/socks/socks.h"

namespace orvane::listener::socks {

// Opens a stream listener whose SOCKS5 UDP associations use assoc.
using StreamOpen = std::function<Result<stream::ListenerPtr>(
    const Env& env, const adapter::inbound::ListenConfig& lc, const AuthServer& cfg,
    const constant::TunnelPtr& tunnel, const Additions& additions, const AssociationsPtr& assoc)>;

// open's stream listener and, when udp, the SOCKS UDP listener on the same address, the two
// sharing one association table. A failed UDP side closes the stream side.
Result<inbound::AuthOpened> OpenWithUDP(const StreamOpen& open, const Env& env,
                                        const adapter::inbound::ListenConfig& lc,
                                        const AuthServer& cfg, const constant::TunnelPtr& tunnel,
                                        const Additions& additions, bool udp);

// A fixed port that runs open's listener and the SOCKS UDP listener (UDP always on), with the
// shared store of the fixed ports and the default inbound names.
inbound::ServerSlotPtr NewPortSlot(StreamOpen open, std::string start_error, std::string listening,
                                   int inbound::Ports::*report);

}  // namespace orvane::listener::socks

namespace orvane::listener {

// Registers "socks" and `socks-port`.
void RegisterSocks(inbound::InboundTypes& types);

}  // namespace orvane::listener
