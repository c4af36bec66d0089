// The client's end of the OpenVPN reliability layer: turns the unordered, lossy packets of a
// packet transport into the ordered control messages of one client session and one server
// session. It keeps the two session ids, the key id of the current epoch, the message ids with
// their acknowledgements (piggy-backed and dedicated, recently sent ones repeated), the sent
// messages awaiting acknowledgement, the reordering buffer (12 messages ahead at most), the replay
// window of protected packets (it survives epochs) and the server's soft reset of the next epoch.
// It has no timer of its own: reads come back with a tick after each wait, and the session
// retransmits on it.
//
// Everything runs on the executor of the packet transport.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/openvpn/codec.h"

namespace orvane::transport::openvpn {

using net::Executor;
using net::Task;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Executor GetExecutor() const = 0;
  virtual Task<Result<Bytes>> ReadPacket() = 0;
  // Waits for the next packet and takes with it the packets already queued behind it (at most
  // max), in order of arrival; out is cleared first. By default one ReadPacket.
  virtual Task<Status> ReadPackets(std::vector<Bytes>& out, size_t max);
  virtual Task<Status> WritePacket(std::span<const uint8_t> p) = 0;
  // Sends the packets in order; by default one WritePacket each.
  virtual Task<Status> WritePackets(std::span<const Bytes> ps);
  virtual Status Close() = 0;
  // True for UDP: lost packets are sent again.
  virtual bool Lossy() const = 0;
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// A write error the network marks as a time-out or temporary (over UDP: a packet lost).
bool Transient(const Error& e);
// The key id after k: 1 to 7 in turn, 0 only for the first epoch.
uint8_t NextKeyID(uint8_t k);

class ControlChannel {
 public:
  // One control message of the current epoch, delivered in order, or the tick after a wait.
  struct Delivered {
    ControlPacket packet;
    bool timeout = false;
  };

  // control_q: the control packets the session's demultiplexer takes from io.
  ControlChannel(PacketIOPtr io, ControlCryptorPtr crypt, SessionID local, clock::ClockPtr clock,
                 std::shared_ptr<async::Channel<Bytes>> control_q);

  const SessionID& LocalSessionID() const { return local_; }
  const SessionID& RemoteSessionID() const { return remote_; }
  uint8_t KeyID() const { return key_id_; }
  // Takes key_id and begins its epoch: message ids, acknowledgements, the sent and the reordered
  // messages and what was delivered but not read start afresh.
  void BeginEpoch(uint8_t key_id);

  // Sends one reliable message of the current epoch (kept until acknowledged).
  Task<Status> Send(const context::Context& ctx, uint8_t opcode, Bytes payload);
  // Sends dedicated acknowledgements while any are waiting.
  Task<Status> SendAck(const context::Context& ctx);
  // Queues id for acknowledgement unless it is already queued.
  void QueueAck(uint32_t id);
  // Counts message id as received out of band (the server's soft reset the session took).
  void MarkReceived(uint32_t id);
  // Sends every unacknowledged message again.
  Task<Status> RetransmitPending(const context::Context& ctx);
  size_t PendingMessages() const { return pending_.size(); }

  // The next in-order control message of the current epoch, or a tick after `wait`. The server's
  // soft reset of the next epoch is never delivered to an ordinary read: it is kept (what it
  // acknowledges counts at once) and only the watcher (`watch`) takes it, so that a soft reset
  // that arrives during a handshake is followed once that handshake is done.
  Task<Result<Delivered>> Read(const context::Context& ctx, clock::Duration wait,
                               bool watch = false);
  // The server's soft reset of the next epoch, once it came.
  const std::optional<ControlPacket>& PendingSoftReset() const { return soft_reset_; }
  void ClearSoftReset() { soft_reset_.reset(); }

 private:
  // Control writes end with ctx, the scope of the exchange that makes them (its deadline gives
  // "context deadline exceeded").
  Task<Status> WriteControl(const context::Context& ctx, ControlPacket p);
  std::vector<uint32_t> TakeAcks(size_t max);
  // Processes one received control packet; true when it is delivered (in order).
  bool Receive(ControlPacket p, uint32_t replay_id, uint32_t replay_time,
               std::vector<ControlPacket>& out);

  PacketIOPtr io_;
  ControlCryptorPtr crypt_;
  SessionID local_{}, remote_{};
  clock::ClockPtr clock_;
  std::shared_ptr<async::Channel<Bytes>> control_q_;

  uint8_t key_id_ = 0;
  uint32_t send_msg_ = 0, recv_msg_ = 0;
  std::map<uint32_t, ControlPacket> pending_;
  std::map<uint32_t, ControlPacket> recv_pending_;
  std::deque<uint32_t> acks_;
  std::deque<uint32_t> lru_acks_;  // the last acknowledgements sent, newest first
  uint32_t replay_id_ = 0;
  uint32_t replay_time_ = 0;
  ControlReplayWindow replay_window_;  // of the server's protected packets; survives epochs
  std::deque<ControlPacket> delivered_;
  clock::TimePoint next_tick_{};  // the next retransmission tick
  std::optional<ControlPacket> soft_reset_;  // the server's soft reset of the next epoch
};

}  // namespace orvane::transport::openvpn
