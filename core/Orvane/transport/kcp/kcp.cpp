/*
 * Cuts queued bytes into numbered segments, resends them until acknowledged, and rebuilds ordered
 * messages from what arrives. Send fills snd_queue_; Flush numbers segments as the window allows
 * and moves them to snd_buf_, where they stay until Input sees them acknowledged. Arriving data
 * waits sorted in rcv_buf_ until MoveReady passes the gapless run to rcv_queue_ for Recv. Input
 * mostly records what is owed (acklist_, probe_), and a later Flush sends it. Flush does nothing
 * before the first Update.
 */
#include "transport/kcp/kcp.h"

#include <algorithm>
#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::transport::kcp {

namespace {

// Signed distance that survives 32-bit wraparound, for sequence numbers and clocks less than 2^31
// apart: Diff(2, 0xfffffffe) is 4, where a plain comparison would call 2 the earlier.
int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

// Stores at p and returns the byte after.
uint8_t* Put32(uint8_t* p, uint32_t v) {
  bytes::StoreLE32(p, v);
  return p + 4;
}
uint8_t* Put16(uint8_t* p, uint16_t v) {
  bytes::StoreLE16(p, v);
  return p + 2;
}

}  // namespace

// Appends to out without clearing it, and the views point into d, so the datagram must outlive
// them. Empty input gives true and adds nothing.
bool ParseSegments(std::span<const uint8_t> d, std::vector<SegmentView>& out) {
  while (!d.empty()) {
    if (d.size() < kOverhead) return false;
    SegmentView s;
    const uint8_t* p = d.data();
    s.conv = bytes::LoadLE32(p);
    s.cmd = p[4];
    s.frg = p[5];
    s.wnd = bytes::LoadLE16(p + 6);
    s.ts = bytes::LoadLE32(p + 8);
    s.sn = bytes::LoadLE32(p + 12);
    s.una = bytes::LoadLE32(p + 16);
    uint32_t len = bytes::LoadLE32(p + 20);
    if (s.cmd < kCmdPush || s.cmd > kCmdWins) return false;
    // Subtracting cannot wrap, as the size was checked above; kOverhead + len could, since 24 +
    // 0xfffffff0 is 8 in 32 bits.
    if (d.size() - kOverhead < len) return false;
    s.data = d.subspan(kOverhead, len);
    out.push_back(s);
    d = d.subspan(kOverhead + len);
  }
  return true;
}

Kcp::Kcp(uint32_t conv, Output output, uint32_t reserved)
    : conv_(conv), reserved_(reserved), output_(std::move(output)) {
  mss_ = mtu_ - kOverhead - reserved_;
  buffer_.resize(mtu_);
}

void Kcp::SetMtu(uint32_t mtu) {
  // Keeps mss_ at 1 or more, because Send divides by it. A smaller mtu is ignored and the old one
  // stays.
  if (mtu < 50 || mtu < kOverhead + reserved_ + 1) return;
  mtu_ = mtu;
  mss_ = mtu_ - kOverhead - reserved_;
  buffer_.assign(mtu_, 0);
}

// A negative argument leaves its setting unchanged. A resend of 0 turns fast resend off, and a
// nonzero nc takes the congestion window out of Flush's limit.
void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<uint32_t>(nodelay);
    rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc != 0;
}

void Kcp::SetWindow(uint32_t snd, uint32_t rcv) {
  if (snd > 0) snd_wnd_ = snd;
  if (rcv > 0) rcv_wnd_ = std::max(rcv, kWndRcv);
}

int Kcp::Send(std::span<const uint8_t> data) {
  if (data.empty()) return -1;
  // Stream mode has no message boundaries, so new bytes first top up the last queued segment. It
  // can still grow because it has no sequence number yet.
  if (stream_ && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      size_t take = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
      data = data.subspan(take);
      if (data.empty()) return 0;
    }
  }
  size_t count = (data.size() + mss_ - 1) / mss_;
  // Checked before anything is queued, so a refused message leaves no fragments behind. The limit
  // also keeps frg within its one byte.
  if (!stream_ && count >= 255) return -2;
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    size_t n = std::min<size_t>(data.size(), mss_);
    Segment s;
    s.data.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    // Counts the fragments still to follow: 3000 bytes at an mss_ of 1376 become three segments
    // with frg 2, 1, 0. The receiver ends a message at 0.
    s.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(s));
    data = data.subspan(n);
  }
  return 0;
}

int Kcp::PeekSize() const {
  if (rcv_queue_.empty()) return -1;
  const Segment& f = rcv_queue_.front();
  if (f.frg == 0) return static_cast<int>(f.data.size());
  // The first fragment's frg tells how many more belong to the message, so frg + 1 segments must
  // be queued before it is whole.
  if (rcv_queue_.size() < size_t(f.frg) + 1) return -1;
  size_t len = 0;
  for (const auto& s : rcv_queue_) {
    len += s.data.size();
    if (s.frg == 0) break;
  }
  return static_cast<int>(len);
}

int Kcp::Recv(std::span<uint8_t> buf) {
  int peek = PeekSize();
  if (peek < 0) return -1;
  if (static_cast<size_t>(peek) > buf.size()) return -3;
  // Read before the pops: a full queue means the advertised window was 0, and the peer may have
  // stopped sending until told otherwise.
  bool recover = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (!rcv_queue_.empty()) {
    Segment& s = rcv_queue_.front();
    if (!s.data.empty()) std::memcpy(buf.data() + n, s.data.data(), s.data.size());
    n += s.data.size();
    uint8_t frg = s.frg;
    rcv_queue_.pop_front();
    if (frg == 0) break;
  }
  // The pops made room, so segments held in rcv_buf_ by a full queue can now follow.
  MoveReady();
  if (rcv_queue_.size() < rcv_wnd_ && recover) probe_ |= 2;  // tell the peer our window
  return static_cast<int>(n);
}

void Kcp::MoveReady() {
  while (!rcv_buf_.empty()) {
    Segment& s = rcv_buf_.front();
    if (s.sn != rcv_nxt_ || rcv_queue_.size() >= rcv_wnd_) break;
    rcv_queue_.push_back(std::move(s));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() < rcv_wnd_) {
    return static_cast<uint16_t>(std::min<size_t>(rcv_wnd_ - rcv_queue_.size(), 0xffff));
  }
  return 0;
}

void Kcp::UpdateAck(int32_t rtt) {
  // The sample comes from a timestamp the peer echoes: one beyond the largest timeout says
  // nothing more and would overflow the estimator.
  rtt = std::min<int32_t>(rtt, static_cast<int32_t>(kRtoMax));
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    // Zero stands for "no sample yet" in the test above, so a running estimate must not fall to
    // it.
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  // With interval_ 100, a first sample of 40 gives srtt 40, variation 20 and a timeout of 40 +
  // max(100, 80) = 140.
  uint32_t rto = static_cast<uint32_t>(rx_srtt_) +
                 std::max<uint32_t>(interval_, static_cast<uint32_t>(4 * rx_rttval_));
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

// Call after removing from snd_buf_. An empty buffer means everything sent was acknowledged, so
// the oldest outstanding number is the next one to be used.
void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

void Kcp::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (sn == it->sn) {
      snd_buf_.erase(it);
      break;
    }
    if (Diff(sn, it->sn) < 0) break;
  }
}

// una acknowledges everything before it but not una itself, hence the strict comparison.
void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void Kcp::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (Diff(sn, s.sn) < 0) break;
    // Counts only segments last sent no later than the acknowledged one; one resent since then has
    // not been overtaken.
    if (sn != s.sn && Diff(ts, s.ts) >= 0) ++s.fastack;
  }
}

void Kcp::ParseData(Segment seg) {
  uint32_t sn = seg.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  auto it = rcv_buf_.end();
  bool repeat = false;
  // Searches from the back, since new data usually belongs at the end. A duplicate is dropped, and
  // it stays before the first segment with a higher number.
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (Diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) rcv_buf_.insert(it, std::move(seg));
  MoveReady();
}

// Segments take effect one by one: an error part way keeps the earlier ones' effects but skips the
// fast-ack and congestion steps at the end.
int Kcp::Input(std::span<const uint8_t> data, bool regular, bool ack_no_delay) {
  if (data.size() < kOverhead) return -1;
  uint32_t prev_una = snd_una_;
  uint32_t maxack = 0, latest_ts = 0;
  bool flag = false;
  bool got_push = false;
  while (data.size() >= kOverhead) {
    const uint8_t* p = data.data();
    uint32_t conv = bytes::LoadLE32(p);
    if (conv != conv_) return -1;
    uint8_t cmd = p[4];
    uint8_t frg = p[5];
    uint16_t wnd = bytes::LoadLE16(p + 6);
    uint32_t ts = bytes::LoadLE32(p + 8);
    uint32_t sn = bytes::LoadLE32(p + 12);
    uint32_t una = bytes::LoadLE32(p + 16);
    uint32_t len = bytes::LoadLE32(p + 20);
    data = data.subspan(kOverhead);
    if (data.size() < len) return -2;
    if (cmd < kCmdPush || cmd > kCmdWins) return -3;
    if (regular) rmt_wnd_ = wnd;
    ParseUna(una);
    ShrinkBuf();
    if (cmd == kCmdAck) {
      if (regular && Diff(current_, ts) >= 0) UpdateAck(Diff(current_, ts));
      ParseAck(sn);
      ShrinkBuf();
      if (!flag) {
        flag = true;
        maxack = sn;
        latest_ts = ts;
      } else if (Diff(sn, maxack) > 0) {
        maxack = sn;
        latest_ts = ts;
      }
    } else if (cmd == kCmdPush) {
      got_push = true;
      if (Diff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
        // Data already received is acknowledged again, since the first acknowledgement may have
        // been lost. Data beyond the window is not, because it is not stored and must be resent.
        acklist_.emplace_back(sn, ts);
        if (Diff(sn, rcv_nxt_) >= 0) {
          Segment s;
          s.conv = conv;
          s.cmd = cmd;
          s.frg = frg;
          s.wnd = wnd;
          s.ts = ts;
          s.sn = sn;
          s.una = una;
          s.data.assign(data.begin(), data.begin() + len);
          ParseData(std::move(s));
        }
      }
    } else if (cmd == kCmdWask) {
      probe_ |= 2;
    }
    data = data.subspan(len);
  }
  // Runs once with the highest acknowledged number, so a datagram full of acknowledgements raises
  // a segment's fastack by at most one.
  if (flag) ParseFastAck(maxack, latest_ts);
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss_;
    } else {
      if (incr_ < mss_) incr_ = mss_;
      // Past ssthresh_ the window grows by bytes: with mss_ 1376 and incr_ 5504 this adds 344 + 86
      // = 430, so a further segment takes several acknowledging datagrams.
      incr_ += (mss_ * mss_) / incr_ + (mss_ / 16);
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / mss_;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss_;
    }
  }
  if (got_push && ack_no_delay && !acklist_.empty()) Flush(true);
  return 0;
}

// Writes the header only and returns where the payload goes; Flush copies that itself.
uint8_t* Kcp::Encode(uint8_t* p, const Segment& s) const {
  p = Put32(p, s.conv);
  *p++ = s.cmd;
  *p++ = s.frg;
  p = Put16(p, s.wnd);
  p = Put32(p, s.ts);
  p = Put32(p, s.sn);
  p = Put32(p, s.una);
  p = Put32(p, static_cast<uint32_t>(s.data.size()));
  return p;
}

// Sends nothing when only the reserved bytes are filled, then starts a new datagram behind them.
void Kcp::Emit(size_t& used) {
  if (used > reserved_) output_(std::span(buffer_.data(), used));
  used = reserved_;
}

void Kcp::Flush(bool ack_only) {
  if (!updated_) return;
  uint32_t current = current_;
  Segment seg;
  seg.conv = conv_;
  seg.cmd = kCmdAck;
  seg.wnd = WndUnused();
  seg.una = rcv_nxt_;
  size_t used = reserved_;
  // Call before each write: it sends the current datagram if the next segment would pass mtu_, so
  // segments are not split.
  auto room = [&](size_t need) {
    if (used + need > mtu_) Emit(used);
  };
  for (auto [sn, ts] : acklist_) {
    room(kOverhead);
    seg.sn = sn;
    seg.ts = ts;
    Encode(buffer_.data() + used, seg);
    used += kOverhead;
  }
  acklist_.clear();
  if (ack_only) {
    Emit(used);
    return;
  }
  seg.sn = 0;
  seg.ts = 0;
  // A closed peer window is probed at growing gaps: the first pass only starts a 7000 ms wait,
  // then each probe lengthens it by half (10500, 15750) up to kProbeLimit.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current + probe_wait_;
    } else if (Diff(current, ts_probe_) >= 0) {
      if (probe_wait_ < kProbeInit) probe_wait_ = kProbeInit;
      probe_wait_ += probe_wait_ / 2;
      if (probe_wait_ > kProbeLimit) probe_wait_ = kProbeLimit;
      ts_probe_ = current + probe_wait_;
      probe_ |= 1;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & 1) {
    seg.cmd = kCmdWask;
    room(kOverhead);
    Encode(buffer_.data() + used, seg);
    used += kOverhead;
  }
  if (probe_ & 2) {
    seg.cmd = kCmdWins;
    room(kOverhead);
    Encode(buffer_.data() + used, seg);
    used += kOverhead;
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.wnd = seg.wnd;
    s.ts = current;
    s.sn = snd_nxt_++;
    s.una = rcv_nxt_;
    s.resendts = current;
    s.rto = rx_rto_;
    s.fastack = 0;
    // An xmit of 0 makes the loop below treat this as a first transmission.
    s.xmit = 0;
    snd_buf_.push_back(std::move(s));
  }
  uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  uint32_t rtomin = nodelay_ == 0 ? (rx_rto_ >> 3) : 0;
  bool change = false, lost = false;
  for (auto& s : snd_buf_) {
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      s.xmit++;
      s.rto = rx_rto_;
      s.resendts = current + s.rto + rtomin;
    } else if (Diff(current, s.resendts) >= 0) {
      needsend = true;
      s.xmit++;
      ++retransmits_;
      // Timeout backoff: from 200, normal mode goes to at least 400 and nodelay 1 to 300, while
      // nodelay 2 or more adds half of the current estimate.
      if (nodelay_ == 0) {
        s.rto += std::max(s.rto, rx_rto_);
      } else {
        uint32_t step = nodelay_ < 2 ? s.rto : rx_rto_;
        s.rto += step / 2;
      }
      s.resendts = current + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      if (s.xmit <= fastlimit_ || fastlimit_ == 0) {
        needsend = true;
        s.xmit++;
        ++retransmits_;
        s.fastack = 0;
        s.resendts = current + s.rto;
        change = true;
      }
    }
    if (needsend) {
      // Refreshed on each transmission, so a resend carries the latest acknowledgement and a
      // timestamp that measures this sending.
      s.ts = current;
      s.wnd = seg.wnd;
      s.una = rcv_nxt_;
      room(kOverhead + s.data.size());
      uint8_t* p = Encode(buffer_.data() + used, s);
      if (!s.data.empty()) std::memcpy(p, s.data.data(), s.data.size());
      used += kOverhead + s.data.size();
      if (s.xmit >= dead_link_) dead_ = true;
    }
  }
  Emit(used);
  if (change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  // Comes after the fast-resend case so that a timeout in the same pass wins and restarts from one
  // segment.
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  // cwnd_ starts at 0, which lets no data out while it applies; this floor opens the window for
  // the next Flush.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void Kcp::Update(uint32_t current) {
  current_ = current;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  int32_t slap = Diff(current_, ts_flush_);
  // A jump of ten seconds or more either way restarts the schedule from now.
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // After a long gap, missed flushes are skipped: due at 1000 with interval 100, an Update at
    // 1350 sets the next for 1450.
    if (Diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    Flush();
  }
}

uint32_t Kcp::Check(uint32_t current) const {
  if (!updated_) return current;
  uint32_t ts_flush = ts_flush_;
  if (Diff(current, ts_flush) >= 10000 || Diff(current, ts_flush) < -10000) ts_flush = current;
  if (Diff(current, ts_flush) >= 0) return current;
  int32_t tm_flush = Diff(ts_flush, current);
  int32_t tm_packet = 0x7fffffff;
  for (const auto& s : snd_buf_) {
    int32_t d = Diff(s.resendts, current);
    if (d <= 0) return current;
    tm_packet = std::min(tm_packet, d);
  }
  // The nearest of resend, flush and interval: 25, 60 and 100 ms away give current + 25.
  int32_t minimal = std::min({tm_packet, tm_flush, static_cast<int32_t>(interval_)});
  return current + static_cast<uint32_t>(minimal);
}

}  // namespace orvane::transport::kcp
