// Copy loops of a connection's own, which a relay hands its copy to (as Go's io.Copy uses
// io.WriterTo and io.ReaderFrom): a framing that reads ahead or seals several frames per lower
// write moves bytes with fewer copies and system calls than reads into a caller's buffer.
#pragma once

#include <cstdint>

#include "common/net/conn.h"

namespace orvane::net {

// What a connection's own copy loop reports while it moves bytes, so that a relay that hands the
// copy to it still counts the bytes and notices that the stream is alive.
class CopyObserver {
 public:
  virtual ~CopyObserver() = default;
  // n bytes were taken from the source (before they are written).
  virtual void Read(uint64_t n) = 0;
  // n bytes reached the destination.
  virtual void Written(uint64_t n) = 0;
};

// A connection that moves what it receives into dst with fewer copies and lower writes than
// reads into a caller's buffer would (a framing that reads ahead and opens several frames at
// once). Runs until its stream ends: the result is as Copy's (no error at the end of the stream).
// It holds no buffer while its stream is quiet.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual Task<CopyResult> WriteTo(Conn& dst, CopyObserver* observer) = 0;
};

// A connection that takes everything src gives and sends it with fewer lower writes than writes
// of a caller's reads would (a framing that seals several frames per lower write). Runs until src
// ends; the result is as Copy's. It holds no buffer while src is quiet when src is a ReadWaiter.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual Task<CopyResult> ReadFrom(Conn& src, CopyObserver* observer) = 0;
};

}  // namespace orvane::net
