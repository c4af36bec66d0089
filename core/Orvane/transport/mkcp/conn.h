// One mKCP connection: a byte stream over datagrams with no handshake. Writes are cut into data
// segments kept in a send window until acknowledged and resent on timeout; received data
// segments are acknowledged one by one, reordered and delivered to the read buffer. A flush task
// ticks every tti ms: it sends due acknowledgements, due data segments, pings every 3 s, and runs
// the close handshake (optionClose, then terminate commands) and the silence limit (30 s).
//
// Everything of a connection runs on its executor (Input, Read, Write, the flush task); Close
// and the deadline setters may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "transport/mkcp/packet.h"

namespace orvane::transport::mkcp {

using net::Task;

enum ConnState : int32_t {
  stateOpen = 0,
  stateClosing = 1,
  statePeerClosing = 2,
  stateTerminating = 3,
  statePeerTerminating = 4,
  stateTerminated = 5,
};

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  // writer sends each segment as one datagram; closer runs once at termination.
  static std::shared_ptr<Conn> New(net::Executor ex, clock::ClockPtr clock, net::NetAddrPtr local,
                                   net::NetAddrPtr remote, uint16_t conv,
                                   std::function<void()> closer, Config cfg,
                                   std::unique_ptr<PacketWriter> writer);
  ~Conn() override;

  // The segments of one received datagram.
  void Input(std::vector<Segment> segs);
  // Ends the connection at once (no terminate commands).
  void Terminate();

  // The state as last set, readable from any thread.
  ConnState State() const { return shared_state_.load(std::memory_order_acquire); }
  // Whether this side has written anything yet: a server's protocol answers a client only once
  // it has authenticated it.
  bool Answered() const { return answered_.load(std::memory_order_acquire); }
  uint16_t Conv() const { return conv_; }
  uint32_t Rto() const { return rto_; }
  uint32_t Srtt() const { return srtt_; }
  uint32_t RttVariation() const { return rtt_var_; }
  size_t Mss() const { return mss_; }

  // Pieces of the flush tick, for tests: the acknowledgement and data segments a flush at now
  // would send, and the round-trip estimate.
  std::vector<Segment> FlushAcks(uint32_t now);
  void UpdateRtt(uint32_t rtt, uint32_t now);

  // net::Conn
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return local_; }
  net::NetAddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;

 private:
  // Open, and no local Close taken: the deadline setters may still act.
  bool OpenForDeadlines() const;
  struct AckItem {
    uint32_t number, timestamp, next_flush;
  };
  Conn(net::Executor ex, clock::ClockPtr clock, net::NetAddrPtr local, net::NetAddrPtr remote,
       uint16_t conv, std::function<void()> closer, Config cfg,
       std::unique_ptr<PacketWriter> writer);
  uint32_t Now() const;
  void SetState(ConnState s);
  void HandleOption(uint8_t option);
  // Removes number from the send window; *sent_at gets the time its latest copy left.
  bool ProcessAck(uint32_t number, uint32_t* sent_at);
  void ProcessReceivingNext(uint32_t next);
  void RecomputeFirstUnacked();
  void HandleFastAck(uint32_t max_ack, uint32_t max_sent_at);
  void TrimAckList(uint32_t sending_next);
  void OnPacketLoss(uint32_t rate);
  AckSegment NewAckSegment() const;
  CmdOnlySegment PingSegment(uint8_t cmd) const;
  void WakeFlush();
  void Flush();
  void WriteSegments(const std::vector<Segment>& segs);
  // The send flush: hands each due data segment to emit in window order (after updating its
  // transmission state), or returns the ping sent instead when the window is empty.
  std::optional<CmdOnlySegment> SendDue(uint32_t now,
                                        const std::function<void(const DataSegment&)>& emit);
  Task<void> FlushLoop();

  net::Executor ex_;
  clock::ClockPtr clock_;
  net::NetAddrPtr local_, remote_;
  uint16_t conv_;
  std::function<void()> closer_;
  Config cfg_;
  std::unique_ptr<PacketWriter> writer_;
  clock::TimePoint created_;
  size_t mss_;
  uint32_t rto_ = 100, rtt_var_ = 0, srtt_ = 0, min_rtt_, rto_updated_ = 0;
  ConnState state_ = stateOpen;  // on ex_ only
  // What other threads may read: state_'s copy, and whether a local Close was already taken (the
  // first Close wins even before its change reaches ex_).
  std::atomic<ConnState> shared_state_{stateOpen};
  std::atomic<bool> close_taken_{false};
  uint32_t state_begin_ = 0, last_incoming_ = 0, last_ping_ = 0;
  std::vector<uint8_t> read_buf_;
  size_t read_off_ = 0;
  std::map<uint32_t, DataSegment> recv_cache_;
  uint32_t recv_next_ = 0;
  std::vector<AckItem> ack_list_;
  bool ack_dirty_ = false;
  std::deque<DataSegment> send_window_;
  uint32_t send_next_ = 0, first_unacked_ = 0, remote_recv_win_ = 32;
  uint32_t total_in_flight_ = 0, control_window_;
  bool first_unacked_updated_ = false;
  net::Event read_ev_, write_ev_;
  net::OpDeadline rd_, wr_;
  clock::TimerPtr tick_;
  bool flush_pending_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> answered_{false};
};
using ConnPtr = std::shared_ptr<Conn>;

// Dials over a packet socket to remote (the socket is the connection's and closes with it). The
// only error is that of the configuration's protection.
Result<ConnPtr> Dial(net::PacketConnPtr pc, net::NetAddrPtr remote, Config cfg,
                     clock::ClockPtr clock);

// Serves mKCP connections on a packet socket, one per (peer address, conversation). Without a
// seed anyone can open conversations (from spoofed sources too; the checksum authenticator takes
// no secret), and each would be kept and pinged for up to 38 s: at most kMaxUnanswered
// conversations that the protocol above has not answered yet are kept, and a new one pushes out
// the oldest of them, so that a flood of strangers costs bounded memory and never keeps a
// genuine client, answered within moments of its first datagram, from opening its own. The
// accept queue keeps the newest kMaxQueued the same way.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static constexpr size_t kMaxUnanswered = 4096;
  static constexpr size_t kMaxQueued = 1024;
  // The text that tells peers apart; by default the address text of the datagram's source.
  using PeerKey = std::function<std::string(const net::NetAddr&)>;
  static Result<std::shared_ptr<Listener>> Listen(net::PacketConnPtr pc, Config cfg,
                                                  clock::ClockPtr clock, PeerKey key = nullptr);
  Task<Result<ConnPtr>> Accept();
  Status Close();
  net::NetAddrPtr Addr() const { return pc_->LocalAddr(); }
  size_t NumSessions() const { return sessions_.size(); }

 private:
  Listener(net::PacketConnPtr pc, Config cfg, clock::ClockPtr clock, SecurityPtr sec, PeerKey key);
  Task<void> ReadLoop();
  void OnReceive(std::span<uint8_t> d, const net::NetAddrPtr& from);
  // Room for one more unanswered conversation and one more queued one.
  void MakeRoom();

  net::Executor ex_;
  net::PacketConnPtr pc_;
  Config cfg_;
  clock::ClockPtr clock_;
  SecurityPtr sec_;
  PeerKey peer_key_;
  PacketReader reader_;
  std::map<std::pair<std::string, uint16_t>, std::weak_ptr<Conn>> sessions_;
  std::deque<ConnPtr> accept_;
  // Conversations in the order they opened; those answered or ended leave from the front.
  std::deque<std::weak_ptr<Conn>> unanswered_;
  net::Event accept_ev_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace orvane::transport::mkcp
