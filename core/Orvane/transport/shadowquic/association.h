// A UDP association: one packet connection of the engine carried over a ShadowQUIC connection,
// on the bidirectional stream that opened it (its control stream, which carries the control
// records both ways). Packets travel in QUIC datagrams or, in stream mode, on one unidirectional
// stream per address. WriteTo sends to an address (a destination on the client, a source on the
// server); ReadFrom gives the next packet with the address the peer registered for it.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <set>

#include "common/async/async.h"
#include "common/net/op_deadline.h"
#include "transport/shadowquic/conn_state.h"

namespace orvane::transport::shadowquic {

enum class UdpMode : uint8_t { kDatagram = 0, kStream = 1 };

inline constexpr size_t kAssociationQueue = 128;

class Association final : public net::PacketConn, public std::enable_shared_from_this<Association> {
 public:
  // Starts reading control records; the connection state's end closes it. Deadlines are points
  // on clock.
  static std::shared_ptr<Association> New(ConnStatePtr parent, quic::StreamPtr control, UdpMode mode,
                                          clock::ClockPtr clock);
  ~Association() override;

  net::Executor GetExecutor() const override { return parent_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  // Ends the association (once): reading stops, the ids go back, the control stream ends.
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return parent_->Conn()->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;

  // Hands a packet over without waiting: dropped when the queue is full or the association closed.
  // On the executor.
  void Deliver(ReceivedPacket p);
  // The next packet (on the executor); the closed-connection error once closed and drained.
  Task<Result<ReceivedPacket>> Next();
  bool IsClosed() const { return closed_.load(); }
  const ConnStatePtr& Parent() const { return parent_; }
  UdpMode Mode() const { return mode_; }

 private:
  Association(ConnStatePtr parent, quic::StreamPtr control, UdpMode mode, clock::ClockPtr clock);
  Task<void> ReadControl();
  Task<Result<ReceivedPacket>> NextLocked();
  Task<Result<size_t>> DoWriteTo(Bytes payload, net::NetAddrPtr addr);
  void CloseOnExecutor();

  ConnStatePtr parent_;
  UdpMode mode_;
  quic::StreamPtr control_;
  std::deque<ReceivedPacket> input_;
  net::Event input_changed_;
  async::Mutex write_mu_;  // one WriteTo at a time, the wait for stream credit included
  std::mutex mu_;          // the id sets and the maps below
  std::map<Bytes, uint16_t> send_ids_;
  std::set<uint16_t> send_id_set_;
  std::set<uint16_t> recv_id_set_;
  std::map<Bytes, quic::SendStreamPtr> uni_streams_;
  std::atomic<bool> closed_{false};
  net::OpDeadline rd_, wr_;
  context::Context::Registration on_parent_done_;  // the connection's end closes the association
};
using AssociationPtr = std::shared_ptr<Association>;

}  // namespace orvane::transport::shadowquic
