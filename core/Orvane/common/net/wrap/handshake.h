// Ties connections to contexts around handshakes, and a listener that runs a server handshake on
// every accepted connection before handing it out.
#pragma once

#include <functional>
#include <memory>

#include "common/context/context.h"
#include "common/net/conn.h"

namespace orvane::net::wrap {

// Finishes a SetupContextForConn: slot (may be null) receives the context's error when the
// context ended during the handshake, replacing the handshake's own error.
using FinishFunc = std::function<void(Error* slot)>;

// Closes conn when ctx ends before the returned function is called, so that a cancelled dial
// interrupts a blocked handshake and reports the cancellation. Call the function once, when the
// handshake returns.
FinishFunc SetupContextForConn(const context::Context& ctx, ConnPtr conn);

// The server handshake of a handle-context listener.
using HandleFunc = std::function<Task<Result<ConnPtr>>(const context::Context& ctx, ConnPtr c)>;
// Receives unexpected failures: an exception escaping a handshake task, a hand-over refused
// because the listener was closed.
using PanicLog = std::function<void(const Error& e)>;

// Accepts from inner once the first Accept (or Close) runs; each connection gets its own
// handshake task with ctx (cancelled by Close); a failed handshake closes that connection only.
// Handled connections are handed out in the order their handshakes complete. After Close,
// Accept returns the inner listener's error, or "use of closed network connection" when it had
// never been started.
ListenerPtr NewHandleContextListener(const context::Context& ctx, ListenerPtr inner,
                                     HandleFunc handle, PanicLog panic_log);

}  // namespace orvane::net::wrap
