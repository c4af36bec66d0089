// The two-way copy between two connections, with half-close: when one side ends its stream
// cleanly, only the other side's write direction is closed and the opposite direction keeps
// flowing; both are closed once both directions ended. Where both ends are kernel TCP sockets
// (after looking through wrappers that add nothing), bytes move with splice(2) through a pipe
// and never reach user space.
#pragma once

#include <chrono>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"

namespace orvane::net::wrap {

// A connection that can end its sending direction while it keeps receiving.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Task<Status> CloseWrite() = 0;
};

// A wrapper that lets a relay move bytes past it (its reader or writer is replaceable) but still
// has to know how many moved: the relay reports each amount it read (wrote) through it, so
// counting costs no copy and splicing stays possible.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void CountRead(uint64_t n) = 0;
  virtual void CountWritten(uint64_t n) = 0;
};

// Ends c's write side: c's own CloseWrite, else that of a connection down its Upstream chain,
// else a TCP socket's shutdown; a connection that cannot half-close is closed.
Task<void> CloseWrite(const ConnPtr& c);
// The half-close alone: true once c's own CloseWrite, that of a connection down its Upstream
// chain, or a TCP socket's shutdown ended the write side; false (and nothing done) when nothing
// on the chain can half-close; the failure of the one that tried.
Task<Result<bool>> HalfClose(const ConnPtr& c);

// The bytes copied each way.
struct RelayStats {
  uint64_t left_to_right = 0;
  uint64_t right_to_left = 0;
  bool spliced = false;
};

// How long the direction still open may stay silent once the other has ended cleanly (its
// destination half-closed). A peer told of the end answers it, or goes on sending, long before
// this; one that does neither (a client that gave up but never closed, an upstream that ignores
// the end) would otherwise hold both connections for ever. Bytes that keep moving restart the
// wait, so a long answer after a half-close is not cut; only silence is.
inline constexpr std::chrono::seconds kHalfCloseIdle{10};

// Copies both ways at once until both directions ended; closes both. Once one direction has
// ended cleanly, the other ends (both connections are closed) after half_close_idle (on clock)
// without a byte; zero or less: no such end. An exception escaping a connection closes both and
// is rethrown once both directions have stopped.
Task<RelayStats> Relay(ConnPtr left, ConnPtr right, clock::ClockPtr clock,
                       std::chrono::nanoseconds half_close_idle = kHalfCloseIdle);
// Relay that ctx can cut short: then both are closed and the result is ctx's error.
Task<Status> RelayContext(const context::Context& ctx, ConnPtr left, ConnPtr right);

// Copies src to dst until src ends. A source that is a WriterTo, or else a destination that is a
// ReaderFrom (after looking through wrappers that add nothing), runs the copy with its own
// buffers; the relay's counting goes on through its observer.
Task<CopyResult> Copy(const ConnPtr& dst, const ConnPtr& src);

}  // namespace orvane::net::wrap
