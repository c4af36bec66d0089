// Small stream wrappers shared by listeners, the tunnel, outbounds and transports, and the
// capability queries that walk chains of wrappers through Upstream().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include "common/async/async.h"
#include "common/net/conn.h"

namespace orvane::net::wrap {

// A connection whose handshake completes only with its first write (the request goes out with
// it): a dial's success can only be judged after that write.
class HandshakeWaiter {
 public:
  virtual ~HandshakeWaiter() = default;
  virtual bool NeedHandshake() const = 0;
};

// A connection with a read buffer: peek at the first bytes, put bytes back.
class BufferedConn final : public ForwardingConn {
 public:
  static constexpr size_t kDefaultSize = 4096;
  // c itself when it already is a BufferedConn.
  static std::shared_ptr<BufferedConn> New(ConnPtr c);
  explicit BufferedConn(ConnPtr c, size_t size = kDefaultSize);

  // The next n bytes without consuming them (n at most the buffer's size).
  Task<Result<std::span<const uint8_t>>> Peek(size_t n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  Task<Result<uint8_t>> ReadByte();
  Status UnreadByte();
  Task<Result<size_t>> Discard(size_t n);
  size_t Buffered() const { return has_reader_ ? w_ - r_ : 0; }
  // The buffered bytes themselves, without consuming them (and without marking a peek).
  std::span<const uint8_t> BufferedBytes() const {
    return has_reader_ ? std::span<const uint8_t>(buf_.data() + r_, w_ - r_)
                       : std::span<const uint8_t>();
  }
  size_t Size() const { return buf_.size(); }

  // Hands over the unread bytes (consumed from here); with none, the reader is dropped and from
  // then on reads go straight to the connection.
  std::optional<std::vector<uint8_t>> ReadCached();
  void Grow(size_t n);
  bool AppendData(std::span<const uint8_t> b);
  void PrependData(std::span<const uint8_t> b);

  // Conn
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  bool ReaderReplaceable() const override { return !has_reader_ || r_ == w_; }
  bool WriterReplaceable() const override { return true; }

 private:
  Task<Status> Fill();
  void Resize(size_t cap);

  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  bool has_reader_ = true;
  bool peeked_ = false;
  int last_byte_ = -1;
  Error err_;
};

// A connection whose first reads return bytes read earlier.
class CachedConn final : public ForwardingConn {
 public:
  CachedConn(ConnPtr c, std::vector<uint8_t> data)
      : ForwardingConn(std::move(c), BufferPath::kForward), data_(std::move(data)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  std::optional<std::vector<uint8_t>> ReadCached();
  bool ReaderReplaceable() const override { return off_ == data_.size(); }
  bool WriterReplaceable() const override { return true; }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// A connection whose peer answer is read and checked only at the first read, so that the request
// goes out before the answer arrives.
class EarlyConn final : public ForwardingConn, public HandshakeWaiter {
 public:
  using ResponseFn = std::function<Task<Status>()>;
  EarlyConn(ConnPtr c, ResponseFn fn)
      : ForwardingConn(std::move(c), BufferPath::kForward), fn_(std::move(fn)) {}
  // Reads and checks the answer once; later calls return the stored result.
  Task<Status> Response();
  bool Success() const { return done_ && !err_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool WriterReplaceable() const override { return true; }
  // The handshake still waits for the answer.
  bool NeedHandshake() const override { return !done_; }

 private:
  ResponseFn fn_;
  async::Mutex once_;
  bool done_ = false;
  Error err_;
};

// Keeps an owner alive for as long as the connection is in use.
class RefConn final : public ForwardingConn {
 public:
  RefConn(ConnPtr c, std::shared_ptr<const void> ref)
      : ForwardingConn(std::move(c)), ref_(std::move(ref)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> ref_;
};

// A packet connection bound to one remote address, used as a stream-like connection: each read
// is one datagram (source dropped), each write one datagram to the remote.
class BindPacketConn final : public Conn {
 public:
  BindPacketConn(PacketConnPtr pc, NetAddrPtr raddr) : pc_(std::move(pc)), raddr_(std::move(raddr)) {}
  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return pc_->WriteTo(b, *raddr_);
  }
  Status Close() override { return pc_->Close(); }
  NetAddrPtr LocalAddr() const override;
  NetAddrPtr RemoteAddr() const override { return raddr_; }
  Status SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  PacketConnPtr pc_;
  NetAddrPtr raddr_;
};

// Whether c, or a connection down its Upstream chain, still waits for its first write to
// complete a handshake.
bool NeedHandshake(const ConnPtr& c);

// The first connection along c's chain whose exact type is T and that passes test.
template <class T>
std::shared_ptr<T> FindUpstream(ConnPtr c, std::function<bool(const T&)> test = nullptr) {
  for (; c; c = c->Upstream()) {
    const Conn& here = *c;
    if (typeid(here) == typeid(T)) {
      auto t = std::static_pointer_cast<T>(c);
      if (!test || test(*t)) return t;
    }
  }
  return nullptr;
}

}  // namespace orvane::net::wrap
