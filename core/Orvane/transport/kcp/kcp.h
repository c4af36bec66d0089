// The KCP protocol engine: an ARQ over datagrams, as a state machine on a millisecond clock that
// the caller drives (no I/O, no timers, no locks).
//
// Segment (all integers little-endian):
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | data[len]
// cmd: 81 push (data), 82 ack, 83 window probe (ask), 84 window size (tell). A datagram holds one
// or more segments back to back.
//
// The caller feeds received datagrams to Input, queues data with Send, takes it with Recv, and
// calls Update with the current time at least every Check(); every datagram the engine wants to
// send goes to the output function given at construction, with `reserved` free bytes in front of
// it for the layers below (FEC and packet cipher headers).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace orvane::transport::kcp {

inline constexpr uint32_t kOverhead = 24;
inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;
inline constexpr uint8_t kCmdWins = 84;
inline constexpr uint32_t kRtoNoDelay = 30;
inline constexpr uint32_t kRtoMin = 100;
inline constexpr uint32_t kRtoDefault = 200;
inline constexpr uint32_t kRtoMax = 60000;
inline constexpr uint32_t kWndSnd = 32;
inline constexpr uint32_t kWndRcv = 128;
inline constexpr uint32_t kMtuDefault = 1400;
inline constexpr uint32_t kIntervalDefault = 100;
inline constexpr uint32_t kDeadLink = 20;
inline constexpr uint32_t kProbeInit = 7000;
inline constexpr uint32_t kProbeLimit = 120000;
inline constexpr uint32_t kFastAckLimit = 5;
inline constexpr uint32_t kThreshInit = 2;
inline constexpr uint32_t kThreshMin = 2;

// One parsed segment header with its payload (a view into the datagram).
struct SegmentView {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0, sn = 0, una = 0;
  std::span<const uint8_t> data;
};

// Splits a datagram into segments. False when it is not a well-formed run of segments (short
// header, a length past the end, an unknown command); segments before the fault are in out.
bool ParseSegments(std::span<const uint8_t> datagram, std::vector<SegmentView>& out);

class Kcp {
 public:
  // Gets one datagram: its first `reserved` bytes are left for the caller's headers.
  using Output = std::function<void(std::span<uint8_t> datagram)>;

  Kcp(uint32_t conv, Output output, uint32_t reserved = 0);

  // Queues data for sending; -1 for empty data, -2 when it needs more fragments than a message
  // may have (message mode only).
  int Send(std::span<const uint8_t> data);
  // Size of the next whole message, or -1 when none is ready.
  int PeekSize() const;
  // Takes the next message into buf; -1 none ready, -3 buf too small.
  int Recv(std::span<uint8_t> buf);
  // Feeds one received datagram. regular: false for a datagram recovered by error correction
  // (it does not move the peer's window or the round-trip estimate). 0 on success, negative on
  // a malformed datagram or one of another conversation.
  int Input(std::span<const uint8_t> datagram, bool regular = true, bool ack_no_delay = false);
  // Advances time to current (ms) and flushes when the interval has passed.
  void Update(uint32_t current);
  // When Update should run next (ms, absolute).
  uint32_t Check(uint32_t current) const;
  // Sends what is pending now: acknowledgements, probes and (unless ack_only) data.
  void Flush(bool ack_only = false);

  void SetMtu(uint32_t mtu);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindow(uint32_t snd, uint32_t rcv);
  void SetStream(bool on) { stream_ = on; }

  uint32_t Conv() const { return conv_; }
  uint32_t Mss() const { return mss_; }
  uint32_t SndWnd() const { return snd_wnd_; }
  uint32_t Rto() const { return rx_rto_; }
  uint32_t Srtt() const { return rx_srtt_; }
  uint32_t Cwnd() const { return cwnd_; }
  uint32_t Ssthresh() const { return ssthresh_; }
  // The oldest segment the peer has not acknowledged, and the next one expected from the peer:
  // both move only when the peer's datagrams carry acknowledgements or new data.
  uint32_t SndUna() const { return snd_una_; }
  uint32_t RcvNxt() const { return rcv_nxt_; }
  // Segments queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  // Whether a segment was sent dead-link times without acknowledgement.
  bool Dead() const { return dead_; }
  uint64_t Retransmits() const { return retransmits_; }

 private:
  struct Segment {
    uint32_t conv = 0;
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0, sn = 0, una = 0;
    uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::vector<uint8_t> data;
  };

  uint16_t WndUnused() const;
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(Segment seg);
  void MoveReady();
  uint8_t* Encode(uint8_t* p, const Segment& s) const;
  void Emit(size_t& used);

  uint32_t conv_;
  uint32_t mtu_ = kMtuDefault;
  uint32_t reserved_;
  uint32_t mss_;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = kThreshInit;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = kRtoDefault, rx_minrto_ = kRtoMin;
  uint32_t snd_wnd_ = kWndSnd, rcv_wnd_ = kWndRcv, rmt_wnd_ = kWndRcv, cwnd_ = 0;
  uint32_t probe_ = 0;
  uint32_t current_ = 0, interval_ = kIntervalDefault, ts_flush_ = kIntervalDefault;
  uint32_t nodelay_ = 0;
  bool updated_ = false;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  uint32_t dead_link_ = kDeadLink;
  uint32_t incr_ = 0;
  std::deque<Segment> snd_queue_, rcv_queue_, snd_buf_, rcv_buf_;
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;  // (sn, ts)
  uint32_t fastresend_ = 0;
  uint32_t fastlimit_ = kFastAckLimit;
  bool nocwnd_ = false;
  bool stream_ = false;
  bool dead_ = false;
  uint64_t retransmits_ = 0;
  Output output_;
  std::vector<uint8_t> buffer_;
};

}  // namespace orvane::transport::kcp
