// The channel connections of TrustTunnel. Every channel is one CONNECT exchange: the request body
// carries what the client sends, the response body what the server sends.
//
// Both ends share the same core (Channel): a sink for outgoing bytes, a source of incoming bytes
// that exists only once the exchange is set up (on the client: when the response head arrived;
// on the server: at once), the one outcome of that set-up, and the single deadline timer, which
// closes the whole channel when it fires (there are no separate read and write deadlines).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "transport/trusttunnel/record.h"

namespace orvane::transport::trusttunnel {

// The two directions of one exchange as the channel sees them.
class Sink {
 public:
  virtual ~Sink() = default;
  // Sends all of head and then body as one unit (records of concurrent writers never mix).
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body) = 0;
  // Ends the outgoing direction alone: the client's request body, the server's response body.
  virtual Task<Status> CloseWrite() = 0;
  virtual void Close() = 0;
};
using SinkPtr = std::shared_ptr<Sink>;

class Source {
 public:
  virtual ~Source() = default;
  virtual Task<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual void Close() = 0;
};
using SourcePtr = std::shared_ptr<Source>;

// The shared state of one channel.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(net::Executor ex, clock::ClockPtr clock, SinkPtr sink)
      : ex_(std::move(ex)), clock_(std::move(clock)), sink_(std::move(sink)) {}
  ~Channel();

  // Records the outcome of the exchange, once; a source that comes after the channel failed or
  // was closed is closed at once.
  void Setup(SourcePtr source, Error err);
  // Waits for Setup; the source, or the error of the exchange (or of Close).
  Task<Result<SourcePtr>> Created();
  Task<Result<size_t>> Read(std::span<uint8_t> b);
  Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body);
  Task<Status> CloseWrite() { return sink_->CloseWrite(); }
  Status Close();
  Status SetDeadline(net::TimePoint t);

  // Run by every Close (the client gives the stream's place in its pool back, at most once).
  void SetCloseFn(std::function<void()> fn) { close_fn_ = std::move(fn); }
  void SetAddrs(net::NetAddrPtr local, net::NetAddrPtr remote) {
    std::lock_guard lk(mu_);
    local_ = std::move(local);
    remote_ = std::move(remote);
  }
  net::NetAddrPtr LocalAddr() const {
    std::lock_guard lk(mu_);
    return local_;
  }
  net::NetAddrPtr RemoteAddr() const {
    std::lock_guard lk(mu_);
    return remote_;
  }
  const net::Executor& GetExecutor() const { return ex_; }
  const clock::ClockPtr& Clock() const { return clock_; }
  // A read function over the channel, for the record readers.
  ReadFn Reader();

 private:
  void ArmHere(net::TimePoint t, uint64_t gen);

  net::Executor ex_;
  clock::ClockPtr clock_;
  SinkPtr sink_;
  mutable std::mutex mu_;
  bool set_up_ = false;
  SourcePtr source_;
  Error err_;
  async::Latch created_{1};
  std::function<void()> close_fn_;
  net::NetAddrPtr local_, remote_;
  clock::TimerPtr deadline_;  // used on ex_
  std::atomic<uint64_t> deadline_gen_{0};
};
using ChannelPtr = std::shared_ptr<Channel>;

// A TCP channel as an engine stream.
class StreamConn final : public net::Conn, public net::wrap::WriteCloser {
 public:
  explicit StreamConn(ChannelPtr ch) : ch_(std::move(ch)) {}
  ~StreamConn() override { (void)ch_->Close(); }
  net::Executor GetExecutor() const override { return ch_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return ch_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> CloseWrite() override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return ch_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return ch_->RemoteAddr(); }
  Status SetDeadline(net::TimePoint t) override { return ch_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return ch_->SetDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return ch_->SetDeadline(t); }
  // Marks the stream finished for writers: a write or end after this fails with the
  // closed-connection error and never reaches the response (the server calls it when its
  // handler returned).
  void CloseWrapper();
  const ChannelPtr& GetChannel() const { return ch_; }

 private:
  ChannelPtr ch_;
  std::atomic<bool> wrapper_closed_{false};
};

// A UDP association. The client writes client records and reads server records; the server the
// other way round. A read that fails leaves the stream off its record boundaries: the
// association is closed then.
class PacketConn final : public net::PacketConn {
 public:
  enum class Side { kClient, kServer };
  PacketConn(ChannelPtr ch, Side side) : ch_(std::move(ch)), side_(side) {}
  ~PacketConn() override { (void)ch_->Close(); }
  net::Executor GetExecutor() const override { return ch_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Status Close() override { return ch_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return ch_->LocalAddr(); }
  Status SetDeadline(net::TimePoint t) override { return ch_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return ch_->SetDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return ch_->SetDeadline(t); }
  size_t FrontHeadroom() const override {
    return side_ == Side::kClient ? kClientFrontHeadroom : kServerFrontHeadroom;
  }
  // Reads one record: its address (the destination on the server, the source on the client)
  // and payload.
  Task<Result<Datagram>> ReadRecord();
  // The first read returns d before anything more is read (the server reads the first record
  // itself to learn the association's destination).
  void Unread(Datagram d) { first_ = std::move(d); }
  const ChannelPtr& GetChannel() const { return ch_; }

 private:
  ChannelPtr ch_;
  Side side_;
  std::optional<Datagram> first_;
};

// An ICMP echo channel ("_icmp"): the client writes 23-byte echo requests and reads 22-byte
// replies; the server the other way round. Each record goes out in one write; a read waits for
// the channel's set-up and fails with its error, and a record that does not read whole fails the
// read (the channel is closed then). Only IP addresses are written. There is no time-out of its
// own: a caller that waits for a reply sets a deadline, which ends the whole channel.
class IcmpConn final {
 public:
  explicit IcmpConn(ChannelPtr ch) : ch_(std::move(ch)) {}
  ~IcmpConn() { (void)ch_->Close(); }
  IcmpConn(const IcmpConn&) = delete;
  IcmpConn& operator=(const IcmpConn&) = delete;

  Task<Status> WritePing(uint16_t id, const netip::Addr& dst, uint16_t seq, uint8_t ttl,
                         uint16_t data_size);
  Task<Result<PingReply>> ReadPing();
  Task<Result<PingRequest>> ReadPingRequest();
  Task<Status> WritePingResponse(uint16_t id, const netip::Addr& src, uint8_t type, uint8_t code,
                                 uint16_t seq);

  net::Executor GetExecutor() const { return ch_->GetExecutor(); }
  Status Close() { return ch_->Close(); }
  net::NetAddrPtr LocalAddr() const { return ch_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const { return ch_->RemoteAddr(); }
  Status SetDeadline(net::TimePoint t) { return ch_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) { return ch_->SetDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) { return ch_->SetDeadline(t); }
  const ChannelPtr& GetChannel() const { return ch_; }

 private:
  ChannelPtr ch_;
};
using IcmpConnPtr = std::shared_ptr<IcmpConn>;

}  // namespace orvane::transport::trusttunnel
