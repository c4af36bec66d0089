// Unix-domain stream sockets as engine connections and listeners (the controller's socket).
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/op_deadline.h"

namespace orvane::hub::route {

// Listens on path with the given file mode (set before the socket accepts, so no other user can
// connect in between); a file left at the path is removed first.
Result<net::ListenerPtr> ListenUnix(const net::Executor& ex, const std::string& path,
                                    unsigned mode, clock::ClockPtr clock);

// Listens on the abstract unix socket named `name` (the form a named-pipe path takes on this
// platform). Abstract sockets have no file permissions, so only peers of this process's user are
// accepted (SO_PEERCRED); others are closed at once.
Result<net::ListenerPtr> ListenAbstract(const net::Executor& ex, const std::string& name,
                                        clock::ClockPtr clock);

}  // namespace orvane::hub::route
