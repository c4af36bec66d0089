// One TCP connection of the stack: the protocol machine and the net::Conn the engine uses.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "common/net/wrap/relay.h"
#include "component/ipstack/model_cc.h"
#include "component/ipstack/ring.h"
#include "component/ipstack/stack.h"

namespace orvane::component::ipstack {

enum class TcpState {
  kSynSent,
  kSynRcvd,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
  kClosed
};

// A wake-up point (net::Event) made when first waited on: most connections never wait to write,
// and a read from another executor parks instead of waiting here.
class LazyEvent {
 public:
  explicit LazyEvent(const net::Executor& ex) : ex_(ex) {}
  void Notify() {
    if (ev_) ev_->Notify();
  }
  Task<net::OpDeadline::Reason> Wait(net::OpDeadline* d = nullptr) {
    if (!ev_) ev_ = std::make_unique<net::Event>(ex_);
    return ev_->Wait(d);
  }

 private:
  const net::Executor& ex_;  // the stack's, which outlives its connections
  std::unique_ptr<net::Event> ev_;
};

class TcpConn final : public net::Conn,
                      public net::wrap::WriteCloser,
                      public net::ReadWaiter,
                      public net::ReadLender,
                      public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(std::shared_ptr<Stack> stack, AddrPort local, AddrPort remote);
  ~TcpConn() override;

  // Protocol side (on the stack's executor).
  void StartPassive(const TcpSegment& syn);
  void StartActive();
  void Segment(const IPPacket& ip, const TcpSegment& s);
  void Abort(const Error& err, bool send_rst);
  TcpState State() const { return state_; }
  // A new SYN for the same addresses while this one waits out TIME-WAIT.
  bool AcceptsNewSyn(const TcpSegment& s) const;
  // Completes when the handshake of an active open ends.
  Task<Status> WaitConnected();

  // net::Conn
  net::Executor GetExecutor() const override;
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  // Made when asked for (rarely: for the connection's metadata and errors), not kept.
  net::NetAddrPtr LocalAddr() const override {
    return std::make_shared<netip::SockAddr>("tcp", local_);
  }
  net::NetAddrPtr RemoteAddr() const override {
    return std::make_shared<netip::SockAddr>("tcp", remote_);
  }
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;
  // net::wrap::WriteCloser
  Task<Status> CloseWrite() override;
  // net::ReadWaiter
  Task<void> WaitReadable() override;
  // net::ReadLender: the bytes are lent from the receive ring; the window they hold opens on
  // Return.
  Task<Result<std::span<const uint8_t>>> Borrow(size_t max) override;
  void Return(size_t n) override;

  // For tests and benchmarks.
  uint32_t Cwnd() const { return cwnd_; }
  uint32_t Ssthresh() const { return ssthresh_; }
  struct Counters {
    uint64_t fast_recoveries = 0;  // entered on duplicate acknowledgements or SACK
    uint64_t timeouts = 0;         // retransmission timer expiries with data outstanding
    uint64_t retransmitted = 0;    // segments sent again
    uint64_t undone = 0;           // reductions taken back once the peer showed them spurious
    uint64_t probes = 0;           // tail-loss probes
    uint64_t segments = 0;         // data segments sent, the resent ones included
    // How the sender's rounds ended with data left to send: on the congestion window, or on
    // the peer's window.
    uint64_t cwnd_limited = 0, rwnd_limited = 0;
  };
  const Counters& Stats() const { return stats_; }
  // The model-based controller, when the stack runs one.
  const ModelCongestion* Model() const { return model_.get(); }
  // One line of state per connection, for test failure messages.
  std::string Debug() const;
  size_t BufferedBytes() const { return snd_.Capacity() + rcv_.Capacity(); }
  // Segments held beyond a hole in what arrived.
  size_t OutOfOrderSegments() const { return ooo_.size(); }

 private:
  Task<Result<size_t>> ReadHere(std::span<uint8_t> b);
  Task<Result<std::span<const uint8_t>>> BorrowHere(size_t max);

  // A read from another executor waits here as a parked completion, not as a task spawned on the
  // stack's executor: a quiet connection keeps only that while its reader waits elsewhere.
  enum class AwayKind : uint8_t { kRead, kBorrow, kWait };
  // Empty: the caller takes the waiting form on the stack's executor (a read deadline is set).
  using AwayResult = std::optional<Result<std::span<const uint8_t>>>;
  using AwayHandler = boost::asio::any_completion_handler<void(AwayResult)>;
  struct AwayRead {
    AwayKind kind;
    uint32_t id;
    std::span<uint8_t> buf;  // kRead: where the bytes go
    size_t max;              // kBorrow: the most to lend
    AwayHandler done;
  };
  Task<AwayResult> Park(AwayKind kind, std::span<uint8_t> buf, size_t max);
  Task<Result<size_t>> ReadAway(std::span<uint8_t> b);
  Task<Result<std::span<const uint8_t>>> BorrowAway(size_t max);
  void ParkHere(AwayRead r);
  // What a read of that kind gives now; empty while it has to wait.
  AwayResult ReadNow(AwayKind kind, std::span<uint8_t> buf, size_t max);
  void WakeReader();
  void ServeAway();
  void CancelAway(uint32_t id);
  void DropReadDeadline();
  static void CompleteAway(AwayHandler h, AwayResult r);
  // Why a read cannot be served now (end, error, close, deadline); empty while it may wait.
  Status ReadBlocked() const;
  // The error of a wait that ended at its deadline or by cancellation (op: "read" or "write").
  Status WaitEnded(const char* op, net::OpDeadline::Reason why) const;
  // After the application took bytes from the receive ring: tells the peer when the window
  // opened by a useful amount (before: the window offered until then).
  void WindowOpened(uint32_t before);
  Task<Result<size_t>> WriteHere(std::span<const uint8_t> b);
  void CloseHere();
  Task<Status> CloseWriteTask();
  void CloseWriteHere();

  void Output();
  void SendSegment(uint32_t seq, size_t len, uint8_t flags, bool retransmit);
  void SendAck();
  void ScheduleAck();
  void SendControl(uint8_t flags, uint32_t seq);
  uint16_t AdvertisedWindow();
  uint32_t Now32() const;
  void OnAcked(uint32_t acked, bool rtt_sample, clock::Duration rtt);
  void EnterRecovery();
  bool RetransmitHole();
  void RetransmitLost();
  void ResendLostRetransmissions();
  void ArmProbe();
  void SendProbe();
  uint32_t SackedBytes() const;
  size_t UnsackedFlight() const;
  size_t Pipe() const;
  void UpdateRtt(clock::Duration rtt);
  void ProcessData(const TcpSegment& s);
  void Established();
  void Finish();  // leaves the stack's table
  void ArmTimer();
  void OnTimer();
  void GoTimeWait();
  bool FinAcked(uint32_t ack) const;
  size_t Flight() const { return static_cast<uint32_t>(snd_nxt_ - snd_una_); }
  void CubicOnAck(uint32_t acked);
  void StartModel();
  void WakeAll();
  void Trace(clock::TimePoint now);

  std::shared_ptr<Stack> stack_;
  AddrPort local_, remote_;
  TcpState state_ = TcpState::kClosed;
  bool handed_ = false;  // given to the handler (passive) or the dialer (active)

  // Send side. The ring holds the bytes from snd_una_ on (the SYN and FIN take no room).
  ByteRing snd_;
  uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
  uint32_t snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  uint8_t snd_wscale_ = 0;
  bool fin_queued_ = false, fin_sent_ = false;
  uint32_t fin_seq_ = 0;
  uint32_t mss_ = 536;

  // Receive side.
  ByteRing rcv_;
  uint32_t irs_ = 0, rcv_nxt_ = 0;
  uint8_t rcv_wscale_ = 0;
  uint32_t rcv_adv_ = 0;  // right edge last advertised (seq)
  std::map<uint32_t, std::vector<uint8_t>> ooo_;  // keyed by offset from rcv_nxt_ base (seq-irs)
  size_t ooo_bytes_ = 0;
  std::optional<uint32_t> ooo_fin_;  // where a FIN that arrived beyond a hole sits
  bool fin_rcvd_ = false;
  int unacked_segs_ = 0;
  bool ack_now_ = false, ack_posted_ = false;

  // Options.
  bool ts_ok_ = false, sack_ok_ = false, ws_ok_ = false;
  uint32_t ts_recent_ = 0;
  std::vector<SackBlock> peer_sack_;  // what the peer holds above snd_una_, merged
  uint32_t last_sack_left_ = 0;

  // Congestion control.
  uint32_t cwnd_ = 0, ssthresh_ = 0x7fffffff;
  int dupacks_ = 0;
  bool recovery_ = false;
  uint32_t recover_ = 0, rtx_next_ = 0;
  bool rto_recovery_ = false;  // resending after a timeout, until recover_ is acknowledged
  // What the last reduction replaced, for taking it back when it proves spurious, and the
  // retransmissions of that episode the peer has not yet reported as duplicates.
  uint32_t undo_cwnd_ = 0, undo_ssthresh_ = 0;
  double undo_wmax_ = 0;
  int undo_retrans_ = -1;  // -1: nothing to undo
  // The retransmissions of the current recovery: where, and the highest sequence sent then.
  struct RtxMark {
    uint32_t seq, len, sent_max;
  };
  std::vector<RtxMark> rtx_log_;
  double cubic_wmax_ = 0, cubic_k_ = 0;
  clock::TimePoint cubic_epoch_{};
  uint32_t cubic_origin_ = 0;
  uint64_t ca_acc_ = 0;
  // BBR: the controller sets cwnd_ and paces; the next segment waits for pace_at_.
  std::unique_ptr<ModelCongestion> model_;
  clock::TimePoint pace_at_{};

  // RTT and timers.
  clock::Duration srtt_{}, rttvar_{}, rto_ = std::chrono::seconds(1);
  bool have_rtt_ = false;
  int backoff_ = 0;
  uint32_t rtt_seq_ = 0;
  clock::TimePoint rtt_time_{};
  bool rtt_timing_ = false;
  clock::TimePoint rto_at_{}, ka_at_{}, end_at_{};
  clock::TimePoint delack_at_{};  // a held acknowledgement goes out then
  clock::TimePoint probe_at_{};
  bool probe_sent_ = false;  // one probe per run without acknowledgement
  clock::TimePoint last_rcv_{};
  int ka_probes_ = 0;
  clock::TimerPtr timer_;
  clock::TimePoint timer_at_{};
  bool timer_armed_ = false;
  // The sender trace: when the next line is due, and the counters at the last one.
  clock::TimePoint trace_at_{};
  Counters traced_;

  // Application side.
  LazyEvent rd_ev_, wr_ev_;
  std::optional<AwayRead> away_;  // the parked reader from another executor
  std::atomic<uint32_t> away_ids_{0};
  bool away_posted_ = false;
  std::unique_ptr<net::OpDeadline> rd_dl_;  // while a read deadline is set
  int rd_waiting_ = 0;                       // waits bound to rd_dl_
  std::unique_ptr<net::OpDeadline> wr_dl_;  // made by the first SetWriteDeadline
  Error err_;
  bool app_closed_ = false, write_closed_ = false;
  bool app_wrote_ = false;  // a byte went to the peer
  std::atomic<bool> close_called_{false};
  Counters stats_;
};

}  // namespace orvane::component::ipstack
