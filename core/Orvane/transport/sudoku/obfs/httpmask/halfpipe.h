// An in-memory connected pair of stream connections with half-close: a write completes when the
// other end has taken all of it (no buffer in between). CloseWrite makes the other end read end
// of stream; CloseRead makes this end's reads and the other end's writes fail with the
// closed-pipe error; Close does both. Deadlines are points on the given clock and bound the waits
// that start after they are set. Both ends must be used from one executor.
#pragma once

#include <utility>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"

namespace orvane::transport::sudoku::httpmask {

std::pair<net::ConnPtr, net::ConnPtr> NewHalfPipe(const net::Executor& ex, clock::ClockPtr clock);

// Half-closing the reading side of a connection (the counterpart of wrap::WriteCloser).
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual Status CloseRead() = 0;
};

}  // namespace orvane::transport::sudoku::httpmask
