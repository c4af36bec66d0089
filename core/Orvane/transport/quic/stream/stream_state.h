// The byte-level state of QUIC streams, without packets or tasks: a receive side that reassembles
// STREAM frames arriving in any order and enforces the credit it gave and the final size; a send
// side that hands out new data within the peer's credit, takes it back when a packet is lost and
// forgets it once acknowledged; and the credit accounting that both sides of a connection share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::quic::stream {

// The transport errors these checks raise (the endpoint closes the connection with them).
const Error& ErrFlowControl();   // FLOW_CONTROL_ERROR
const Error& ErrFinalSize();     // FINAL_SIZE_ERROR

// Credit this side gives: the peer may send up to Limit(); as the application consumes, the
// limit moves so that a window stays open, announced once half of it is used. The window grows
// (doubling, never beyond max_window) when the application consumed that half in less than about
// two round trips since the window last changed: the peer is held back by the window rather than
// by the path. The window only grows as the application reads, so what arrived unread never
// exceeds the window, and the window never exceeds max_window.
class ReceiveCredit {
 public:
  using Duration = std::chrono::nanoseconds;
  // A max_window below window keeps the window as it is.
  explicit ReceiveCredit(uint64_t window, uint64_t max_window = 0)
      : window_(window), max_window_(std::max(window, max_window)), limit_(window) {}
  uint64_t Limit() const { return limit_; }
  uint64_t Window() const { return window_; }
  // Bytes the peer sent that the application has not consumed.
  uint64_t Unconsumed() const { return received_ - consumed_; }
  // The peer's highest offset grew by n bytes.
  Status OnReceived(uint64_t n);
  void OnConsumed(uint64_t n) { consumed_ += n; }
  // A new limit to announce (MAX_DATA / MAX_STREAM_DATA), or nullopt while enough is open. now is
  // any monotonic time (the same clock on every call), rtt the path's smoothed round trip (zero
  // while unknown: no growth).
  std::optional<uint64_t> Update(Duration now = Duration::zero(), Duration rtt = Duration::zero());
  // Raises the window to at least window (within the maximum), as a connection does to stay
  // ahead of a stream's grown window; the limit moves at the next Update.
  void EnsureWindow(uint64_t window, Duration now);

 private:
  void StartEpoch(Duration now) {
    epoch_start_ = now;
    epoch_offset_ = consumed_;
    epoch_started_ = true;
  }

  uint64_t window_, max_window_, limit_, received_ = 0, consumed_ = 0;
  // Auto-tuning: when the current window's measuring period started and what was consumed then.
  Duration epoch_start_{0};
  uint64_t epoch_offset_ = 0;
  bool epoch_started_ = false;
};

class ReceiveState {
 public:
  explicit ReceiveState(uint64_t window, uint64_t max_window = 0) : credit_(window, max_window) {}

  // One STREAM frame. Returns how far it moved the highest offset received (for the
  // connection's credit), or FLOW_CONTROL_ERROR / FINAL_SIZE_ERROR.
  Result<uint64_t> OnFrame(uint64_t offset, std::span<const uint8_t> data, bool fin);
  // RESET_STREAM: the final size must agree with what was seen; returns the growth as OnFrame.
  Result<uint64_t> OnReset(uint64_t final_size);

  // Copies contiguous bytes out; 0 when none are ready.
  size_t Read(std::span<uint8_t> out);
  size_t Readable() const;
  // Bytes up to the highest offset received that the application has not read (the gaps
  // included): what the stream holds of the connection's credit.
  uint64_t Unread() const { return highest_ - read_offset_; }
  // Every byte up to the final size was read.
  bool AtEnd() const { return final_size_ && read_offset_ == *final_size_; }
  bool WasReset() const { return reset_; }
  std::optional<uint64_t> FinalSize() const { return final_size_; }
  ReceiveCredit& Credit() { return credit_; }
  uint64_t CreditWindow() const { return credit_.Window(); }

 private:
  Result<uint64_t> Grow(uint64_t end);

  size_t ReadySize() const { return ready_.size() - ready_head_; }
  void Append(std::span<const uint8_t> b) { ready_.insert(ready_.end(), b.begin(), b.end()); }

  ReceiveCredit credit_;
  // The bytes from read_offset_ on that arrived without a gap (ready_ from ready_head_ on), and
  // pieces further on, by offset, non-overlapping, each beyond the ready bytes.
  std::vector<uint8_t> ready_;
  size_t ready_head_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> pending_;
  uint64_t read_offset_ = 0;
  uint64_t highest_ = 0;
  std::optional<uint64_t> final_size_;
  bool reset_ = false;
};

// A piece of a stream to put into a STREAM frame.
struct Chunk {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  bool fin = false;
};
// The same without a copy: data points into the send state, valid until it changes.
struct ChunkView {
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  bool fin = false;
};

class SendState {
 public:
  explicit SendState(uint64_t peer_limit) : peer_limit_(peer_limit) {}

  void Write(std::span<const uint8_t> b);
  void Finish() { fin_ = true; }
  // The peer's MAX_STREAM_DATA (smaller values than the current one change nothing).
  void OnMaxStreamData(uint64_t limit) { peer_limit_ = std::max(peer_limit_, limit); }

  // The next chunk of at most max_len bytes: lost data first, then new data within the stream's
  // credit and conn_credit (new bytes the connection may still send). new_bytes reports how many
  // of the chunk's bytes were sent for the first time. nullopt when nothing may go.
  std::optional<Chunk> Next(size_t max_len, uint64_t conn_credit, uint64_t* new_bytes);
  std::optional<ChunkView> NextView(size_t max_len, uint64_t conn_credit, uint64_t* new_bytes);
  void OnAcked(uint64_t offset, size_t len, bool fin);
  void OnLost(uint64_t offset, size_t len, bool fin);

  // Blocked by the stream's credit with data waiting (for STREAM_DATA_BLOCKED).
  bool BlockedByPeer() const { return sent_end_ < buffered_end() && sent_end_ >= peer_limit_; }
  bool AllAcked() const;
  uint64_t Written() const { return buffered_end(); }
  uint64_t PeerLimit() const { return peer_limit_; }
  // Every byte before this offset was acknowledged.
  uint64_t AckedOffset() const { return base_; }
  // The first byte never sent.
  uint64_t SentOffset() const { return sent_end_; }
  // Bytes kept: sent but unacknowledged, and not yet sent.
  size_t Buffered() const { return buf_.size() - head_; }

 private:
  uint64_t buffered_end() const { return base_ + Buffered(); }
  std::span<const uint8_t> BytesAt(uint64_t off, uint64_t len) const {
    return {buf_.data() + head_ + (off - base_), static_cast<size_t>(len)};
  }
  void DropAckedPrefix();

  // Bytes from base_ on, kept until acknowledged: buf_ from head_ on (the acknowledged front is
  // cut off once it is the larger part).
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  uint64_t base_ = 0;
  uint64_t sent_end_ = 0;    // first byte never sent
  uint64_t peer_limit_;
  bool fin_ = false, fin_sent_ = false, fin_acked_ = false, fin_lost_ = false;
  std::map<uint64_t, uint64_t> acked_;  // acknowledged ranges beyond base_: start -> end
  std::map<uint64_t, uint64_t> lost_;   // ranges to send again: start -> end
};

}  // namespace orvane::transport::quic::stream
