// Named pipes as the three programs use them.
//
// On Windows a pipe path looks like \\.\pipe\NAME. On Linux the same path text names an abstract
// Unix stream socket (the name is the path text itself, no file on disk), so the application,
// the helper and the core agree on one function to turn a path into a socket address. A pipe
// connection offers what the session needs: blocking read and write, a write deadline, and a
// close that wakes a blocked reader. Time (the write deadline, the busy-pipe retry budget) is read
// from the clock the program hands in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/errors/error.h"

namespace velora::platform {

using orvane::Error;
using orvane::Result;
using orvane::Status;
using orvane::clock::ClockPtr;

// Sentinels of pipe I/O.
const Error& ErrPipeEOF();      // the peer closed the pipe
const Error& ErrPipeTimeout();  // the write deadline passed ("i/o timeout", timeout kind)
const Error& ErrPipeClosed();   // this side closed the connection
const Error& ErrPipeBusy();     // every instance of the pipe is taken
const Error& ErrPipeForeign();  // the pipe is served by another user

class PipeConn {
 public:
  virtual ~PipeConn() = default;
  // Reads up to buf.size() bytes; ErrPipeEOF() at the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes some of buf; fails with ErrPipeTimeout() once the write deadline has passed.
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Sets an absolute deadline (on the connection's clock) for pending and later writes; a zero
  // time point clears it.
  virtual Status SetWriteDeadline(std::chrono::steady_clock::time_point t) = 0;
  // Closes the connection; wakes blocked reads and writes. Idempotent.
  virtual void Close() = 0;
};
using PipeConnPtr = std::shared_ptr<PipeConn>;

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  virtual Result<PipeConnPtr> Accept() = 0;
  virtual void Close() = 0;
};
using PipeListenerPtr = std::unique_ptr<PipeListener>;

// The abstract socket name (without the leading NUL) that a pipe path maps to.
std::string PipeSocketName(std::string_view pipe_path);

// Opens the pipe as a client. While the pipe is busy it tries again every `retry` for at most
// `busy_wait` in all, both read on `clock`; any other failure (no such pipe) ends at once. The
// connection's write deadlines are read on the same clock (so are those of every function below).
// Any user can serve any pipe path on Linux, so a pipe is only opened when its server runs as the
// same user as the caller (its peer credentials); one of another user's fails with
// ErrPipeForeign().
Result<PipeConnPtr> DialPipe(ClockPtr clock, std::string_view pipe_path,
                             std::chrono::milliseconds busy_wait = std::chrono::seconds(2),
                             std::chrono::milliseconds retry = std::chrono::milliseconds(10));

// Serves the pipe path. `backlog` bounds connections waiting to be accepted (a full backlog makes
// the pipe busy for clients).
Result<PipeListenerPtr> ListenPipe(ClockPtr clock, std::string_view pipe_path, int backlog = 16);
// The listening socket descriptor of the same server, for callers that run their own event loop
// (the caller owns it).
Result<int> ListenPipeSocket(std::string_view pipe_path, int backlog = 16);

// The user id that the server of the pipe path runs as, read from the system's socket table without
// connecting to it; fails when nothing serves the path.
Result<uint32_t> PipeServerOwner(std::string_view pipe_path);

// A connected pair of pipe connections for tests. `buffer_bytes` > 0 shrinks the kernel buffers so
// that a writer stalls when the reader stops reading.
std::pair<PipeConnPtr, PipeConnPtr> PipePair(ClockPtr clock, int buffer_bytes = 0);

// Wraps an already connected stream socket descriptor (takes ownership).
PipeConnPtr AdoptPipeFd(ClockPtr clock, int fd);

}  // namespace velora::platform
