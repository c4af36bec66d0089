// The engine's connections: Conn (a byte stream) and PacketConn (datagrams).
//
// Both are abstract and held by shared_ptr. A connection belongs to the worker whose executor it
// was made on and is used from that worker only (Close and the deadline setters may be called
// from any thread: they hop onto the connection's executor). Reads and writes are awaitable and
// return results; Close is idempotent in effect (a repeated Close reports "use of closed network
// connection") and wakes pending operations with that error.
//
// Deadlines are points on the engine's monotonic clock (common/clock); the zero time_point means
// "none". They bound each operation through Asio per-operation cancellation, never by cancelling
// the socket: a deadline moved later extends an operation already waiting, a deadline in the past
// fails the waiting and every later operation with "i/o timeout" (a timeout error) until it is
// moved again. An operation cancelled through its own Asio cancellation slot (context::Run) fails
// with operation_aborted.
//
// Wrappers (transports, callbacks, statistics) derive from ForwardingConn, which forwards every
// operation to the next layer and exposes it through Upstream(); ReadBuffer and WriteBuffer go
// through the wrapper's own Read and Write unless it opts in to forwarding them. The capability
// queries let a relay look through wrappers that do not need to see the bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/buf/buf.h"
#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/netip/netaddr.h"

namespace orvane::net {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using TimePoint = clock::TimePoint;
using Duration = clock::Duration;
template <class T>
using Task = asio::awaitable<T>;
using netip::NetAddr;
using netip::NetAddrPtr;

// "use of closed network connection": an operation on a connection that was closed.
const Error& ErrClosed();
// "i/o timeout": a deadline passed. A timeout error.
const Error& ErrDeadlineExceeded();
// "EOF": the peer finished sending.
const Error& ErrEOF();
// "operation was canceled": a dial or operation stopped by its context.
const Error& ErrCanceled();
// "io: read/write on closed pipe": writing to an in-memory pipe whose other end is closed.
const Error& ErrClosedPipe();

// An error of one operation, as Go's net.OpError reads: "read tcp 127.0.0.1:1->127.0.0.1:2: i/o
// timeout", "dial tcp 127.0.0.1:9: connect: connection refused". It wraps err.
Error OpError(std::string_view op, std::string_view network, const NetAddrPtr& source,
              const NetAddrPtr& addr, const Error& err);
// An operating-system error as Go words it ("connection refused", lower-case first letter),
// keeping the code; syscall (e.g. "connect") prefixes it when given.
Error SysError(std::string_view syscall, const std::error_code& ec);

// What a copy between connections moved, and the error that stopped it (nil at the source's
// end): both count, as a copy that fails part-way has still moved bytes.
struct CopyResult {
  uint64_t n = 0;
  Error err;
};

class Conn;
using ConnPtr = std::shared_ptr<Conn>;

class Conn {
 public:
  virtual ~Conn() = default;

  virtual Executor GetExecutor() const = 0;

  // Reads at least one byte into b (b not empty); ErrEOF when the peer finished sending.
  virtual Task<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // Writes all of b, or fails.
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  virtual Status Close() = 0;

  virtual NetAddrPtr LocalAddr() const = 0;
  virtual NetAddrPtr RemoteAddr() const = 0;

  virtual Status SetDeadline(TimePoint t);
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;

  // Reads into the free space of b and extends it by what was read.
  virtual Task<Status> ReadBuffer(buf::Buffer& b);
  // Writes the content of b, which the connection takes (and releases when done).
  virtual Task<Status> WriteBuffer(buf::Buffer b);

  // Capabilities (look-through protocol of the relay and buffer headroom).
  // The connection this one wraps, or null.
  virtual ConnPtr Upstream() const { return nullptr; }
  // Whether a relay may read from (write to) Upstream() directly instead of through this one.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // Bytes this connection prepends (appends) to what it writes, for callers that build buffers
  // with room for them.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
};

// The one way to ask a chain of wrappers for an optional interface Cap (a capability that is not
// a virtual query of Conn, such as waiting for a handshake or closing the write side): the first
// layer from c down its Upstream() chain that implements Cap, or null.
template <class Cap>
std::shared_ptr<Cap> FindCapability(ConnPtr c) {
  for (; c; c = c->Upstream()) {
    if (auto p = std::dynamic_pointer_cast<Cap>(c)) return p;
  }
  return nullptr;
}

// One received datagram: a pooled buffer (released when the datagram is dropped) and its sender.
struct Datagram {
  buf::Buffer data;
  NetAddrPtr addr;
};

struct ReadFromResult {
  size_t n = 0;
  NetAddrPtr addr;
};

class PacketConn;
using PacketConnPtr = std::shared_ptr<PacketConn>;

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual Executor GetExecutor() const = 0;

  // Receives one datagram into b (truncated to b's size) and its sender.
  virtual Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) = 0;
  // Sends b as one datagram to addr (which must offer an IP address and port).
  virtual Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const NetAddr& addr) = 0;
  // Receives the next datagram into a pooled buffer that the caller owns.
  virtual Task<Result<Datagram>> WaitReadFrom();
  virtual Status Close() = 0;

  virtual NetAddrPtr LocalAddr() const = 0;

  virtual Status SetDeadline(TimePoint t);
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;

  virtual PacketConnPtr Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
};

// A stream listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // Accepts the next connection and places it on target (a worker's executor).
  virtual Task<Result<ConnPtr>> Accept(const Executor& target) = 0;
  virtual NetAddrPtr Addr() const = 0;
  // Stops accepting; a pending Accept fails with "use of closed network connection".
  virtual Status Close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// A connection that can wait for readable bytes without a buffer, so that a relay holds no copy
// buffer while the connection is quiet.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Completes when a read would not wait: bytes, the end of the stream or an error are there (the
  // read that follows tells which), the connection closed, or the wait was cancelled.
  virtual Task<void> WaitReadable() = 0;
};

// How a wrapper's ReadBuffer and WriteBuffer reach the next layer. Forwarding them past a wrapper
// whose Read or Write changes the bytes (a cipher, a cache of bytes read earlier) would skip that
// change, so the safe default routes them through the wrapper's own Read and Write. A wrapper
// whose Read and Write pass the bytes on unchanged, or that overrides ReadBuffer and WriteBuffer
// where they differ, opts in with kForward and keeps the next layer's buffer path.
enum class BufferPath { kOwnReadWrite, kForward };

// Forwards everything to the next layer; wrappers override what they change. Base is Conn or a
// richer connection interface derived from it (the proxy chain's connection), so that one
// forwarding implementation serves both.
template <class Base>
class BasicForwardingConn : public Base {
 public:
  using NextPtr = std::shared_ptr<Base>;
  explicit BasicForwardingConn(NextPtr next, BufferPath buffers = BufferPath::kOwnReadWrite)
      : next_(std::move(next)), forward_buffers_(buffers == BufferPath::kForward) {}

  Base& next_layer() const { return *next_; }

  // Conn
  Executor GetExecutor() const override { return next_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return next_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return next_->Write(b); }
  Status Close() override { return next_->Close(); }
  NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  NetAddrPtr RemoteAddr() const override { return next_->RemoteAddr(); }
  Status SetDeadline(TimePoint t) override { return next_->SetDeadline(t); }
  Status SetReadDeadline(TimePoint t) override { return next_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return next_->SetWriteDeadline(t); }
  Task<Status> ReadBuffer(buf::Buffer& b) override {
    return forward_buffers_ ? next_->ReadBuffer(b) : Conn::ReadBuffer(b);
  }
  Task<Status> WriteBuffer(buf::Buffer b) override {
    return forward_buffers_ ? next_->WriteBuffer(std::move(b)) : Conn::WriteBuffer(std::move(b));
  }
  ConnPtr Upstream() const override { return next_; }
  size_t FrontHeadroom() const override { return next_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return next_->RearHeadroom(); }

 protected:
  NextPtr next_;

 private:
  bool forward_buffers_;
};

class ForwardingConn : public BasicForwardingConn<Conn> {
 public:
  using BasicForwardingConn<Conn>::BasicForwardingConn;
};

template <class Base>
class BasicForwardingPacketConn : public Base {
 public:
  using NextPtr = std::shared_ptr<Base>;
  // datagrams: how WaitReadFrom reaches the next layer. By default it goes through this
  // wrapper's own ReadFrom, so that a wrapper that changes what ReadFrom gives (a cipher, an
  // address rewrite) cannot be skipped; a wrapper that passes datagrams on unchanged, or that
  // overrides WaitReadFrom itself, opts in with kForward.
  explicit BasicForwardingPacketConn(NextPtr next, BufferPath datagrams = BufferPath::kOwnReadWrite)
      : next_(std::move(next)), forward_wait_(datagrams == BufferPath::kForward) {}

  Base& next_layer() const { return *next_; }

  // PacketConn
  Executor GetExecutor() const override { return next_->GetExecutor(); }
  Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) override { return next_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const NetAddr& addr) override {
    return next_->WriteTo(b, addr);
  }
  Task<Result<Datagram>> WaitReadFrom() override {
    return forward_wait_ ? next_->WaitReadFrom() : PacketConn::WaitReadFrom();
  }
  Status Close() override { return next_->Close(); }
  NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  Status SetDeadline(TimePoint t) override { return next_->SetDeadline(t); }
  Status SetReadDeadline(TimePoint t) override { return next_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return next_->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return next_; }
  size_t FrontHeadroom() const override { return next_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return next_->RearHeadroom(); }

 protected:
  NextPtr next_;

 private:
  bool forward_wait_;
};

class ForwardingPacketConn : public BasicForwardingPacketConn<PacketConn> {
 public:
  using BasicForwardingPacketConn<PacketConn>::BasicForwardingPacketConn;
};

}  // namespace orvane::net
