// An in-memory connected pair of stream connections on one executor, for tests: what one end
// writes the other reads, with the same deadline, close and EOF behaviour as a socket. Each
// direction buffers up to capacity bytes; a writer waits while it is full.
#pragma once

#include <utility>

#include "common/net/conn.h"

namespace orvane::net {

// Deadlines are points on clock.
std::pair<ConnPtr, ConnPtr> Pipe(const Executor& ex, clock::ClockPtr clock,
                                 size_t capacity = 64 * 1024);

}  // namespace orvane::net
