// The "ws" network layer: the websocket transport with the stack's ws-opts.
#pragma once

#include "adapter/outbound/stack/stack.h"
#include "transport/websocket/websocket.h"

namespace orvane::adapter::outbound::stack {

// The websocket settings of a stack: host and port of the server address, the ws-opts path,
// early-data keys and http-upgrade keys, and each ws-opts header under its canonical name. The
// stack's security layer, when it has one, already carries the connection, so the websocket runs
// without a TLS step of its own.
transport::websocket::WebsocketConfig WebsocketSettings(const Stack& s);

// "ws": upgrades the connection (at once, or on the first write when early data is on).
Task<Result<net::ConnPtr>> WebsocketLayer(const context::Context& ctx, net::ConnPtr conn,
                                          const Stack& s);

}  // namespace orvane::adapter::outbound::stack
