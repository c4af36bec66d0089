#include "component/ipstack/tcp.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "component/ipstack/onstack.h"

namespace orvane::component::ipstack {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

bool Lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool Le(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool Gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
bool Ge(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

constexpr clock::Duration kMinRto = 200ms;
// The least slack of the retransmission timer over the smoothed RTT: a steady path shows almost
// no variation, and the repair of a lost first segment is acknowledged a round trip after the
// loss was seen, later than the RTT plus a few milliseconds of variation.
constexpr clock::Duration kMinRtoSlack = 200ms;
constexpr clock::Duration kMaxRto = 60s;
constexpr clock::Duration kMaxProbeInterval = 5s;
constexpr int kMaxRetries = 12;
constexpr int kMaxSynRetries = 5;
constexpr clock::Duration kTimeWait = 10s;
constexpr clock::Duration kFinWait2 = 60s;
constexpr size_t kMaxOooBytes = 1 << 20;
// Each segment held beyond a hole has its own allocation: tiny ones must not run into millions.
// Full-sized segments fill kMaxOooBytes long before this.
constexpr size_t kMaxOooSegments = 4096;

const Error& ErrReset() {
  static const Error e = Error::New("connection reset by peer");
  return e;
}
const Error& ErrRefused() {
  static const Error e = Error::New("connection refused");
  return e;
}
const Error& ErrTimedOut() {
  static const Error e = Error::New("connection timed out", Error::kTimeout);
  return e;
}

uint8_t ScaleFor(size_t limit) {
  uint8_t ws = 0;
  while ((limit >> ws) > 65535 && ws < 14) ++ws;
  return ws;
}

uint32_t MssFor(const Addr& a, uint32_t mtu) { return mtu - (a.Is4() ? 40 : 60); }

}  // namespace

TcpConn::TcpConn(std::shared_ptr<Stack> stack, AddrPort local, AddrPort remote)
    : stack_(std::move(stack)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      snd_(stack_->opts_.send_buffer),
      rcv_(stack_->opts_.recv_buffer),
      rd_ev_(stack_->ex_),
      wr_ev_(stack_->ex_) {
  rcv_wscale_ = ScaleFor(stack_->opts_.recv_buffer);
  last_rcv_ = stack_->opts_.clock->Now();
}

TcpConn::~TcpConn() = default;

net::Executor TcpConn::GetExecutor() const { return stack_->ex_; }

uint32_t TcpConn::Now32() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          stack_->opts_.clock->Now().time_since_epoch())
          .count());
}

std::string TcpConn::Debug() const {
  char b[512];
  snprintf(b, sizeof b, "%s st=%d una=%u nxt=%u max=%u sndsz=%zu wnd=%u cwnd=%u rcvnxt=%u rcvsz=%zu ooo=%zu backoff=%d rto=%lld rec=%d fin_q=%d fin_s=%d finrcvd=%d armed=%d rto_at=%lld",
    local_.String().c_str(), (int)state_, snd_una_-iss_, snd_nxt_-iss_, snd_max_-iss_, snd_.Size(), snd_wnd_, cwnd_, rcv_nxt_-irs_, rcv_.Size(), ooo_.size(), backoff_, (long long)std::chrono::duration_cast<std::chrono::milliseconds>(rto_).count(), (int)recovery_, fin_queued_, fin_sent_, fin_rcvd_, timer_armed_, (long long)std::chrono::duration_cast<std::chrono::milliseconds>(rto_at_ - stack_->opts_.clock->Now()).count());
  return b;
}

// ---- opening ----

void TcpConn::StartPassive(const TcpSegment& syn) {
  irs_ = syn.seq;
  rcv_nxt_ = syn.seq + 1;
  iss_ = stack_->isn_seed_ += 0x10000 + static_cast<uint32_t>(Now32() * 250);
  snd_una_ = snd_nxt_ = snd_max_ = iss_;
  uint32_t ours = MssFor(local_.addr(), stack_->opts_.mtu);
  uint32_t theirs = syn.options.mss ? *syn.options.mss : (local_.addr().Is4() ? 536 : 1220);
  mss_ = std::max<uint32_t>(64, std::min(ours, theirs));
  if (syn.options.wscale) {
    snd_wscale_ = std::min<uint8_t>(*syn.options.wscale, 14);
    ws_ok_ = true;
  } else {
    rcv_wscale_ = 0;
  }
  rcv_adv_ = rcv_nxt_;
  sack_ok_ = syn.options.sack_permitted;
  if (syn.options.timestamp) {
    ts_ok_ = true;
    ts_recent_ = syn.options.timestamp->first;
    mss_ -= 12;
  }
  snd_wnd_ = syn.window;  // never scaled in a SYN
  snd_wl1_ = syn.seq;
  snd_wl2_ = iss_;
  cwnd_ = 10 * mss_;
  state_ = TcpState::kSynRcvd;
  SendSegment(iss_, 0, kSYN | kACK, false);
  snd_nxt_ = snd_max_ = iss_ + 1;
  rto_at_ = stack_->opts_.clock->Now() + rto_;
  ArmTimer();
}

void TcpConn::StartActive() {
  iss_ = stack_->isn_seed_ += 0x10000 + static_cast<uint32_t>(Now32() * 250);
  snd_una_ = snd_nxt_ = snd_max_ = iss_;
  mss_ = MssFor(local_.addr(), stack_->opts_.mtu);
  state_ = TcpState::kSynSent;
  handed_ = true;
  SendSegment(iss_, 0, kSYN, false);
  snd_nxt_ = snd_max_ = iss_ + 1;
  rto_at_ = stack_->opts_.clock->Now() + rto_;
  ArmTimer();
}

Task<Status> TcpConn::WaitConnected() {
  auto self = shared_from_this();
  while (state_ == TcpState::kSynSent) co_await wr_ev_.Wait();
  if (err_) co_return Fail(err_);
  co_return Ok();
}

void TcpConn::Established() {
  state_ = TcpState::kEstablished;
  cwnd_ = 10 * mss_;
  StartModel();
  if (!handed_) {
    handed_ = true;
    if (stack_->handler_) stack_->handler_->HandleTCP(shared_from_this(), remote_, local_);
  }
  WakeAll();
}

// The model-based controllers start once the segment size is known.
void TcpConn::StartModel() {
  const Congestion c = stack_->opts_.congestion;
  if (model_ || (c != Congestion::kBbr && c != Congestion::kBbr3)) return;
  model_ = std::make_unique<ModelCongestion>(c, mss_);
  cwnd_ = model_->Window();
}

bool TcpConn::AcceptsNewSyn(const TcpSegment& s) const {
  return state_ == TcpState::kTimeWait && Gt(s.seq, rcv_nxt_);
}

// ---- sending ----

uint16_t TcpConn::AdvertisedWindow() {
  size_t room = rcv_.Room();
  if (room > ooo_bytes_) room -= ooo_bytes_; else room = 0;
  // Never shrink the window already offered.
  uint32_t right = rcv_nxt_ + static_cast<uint32_t>(room);
  if (Lt(right, rcv_adv_)) right = rcv_adv_;
  uint32_t wnd = right - rcv_nxt_;
  wnd >>= rcv_wscale_;
  if (wnd > 65535) wnd = 65535;
  rcv_adv_ = rcv_nxt_ + (wnd << rcv_wscale_);
  return static_cast<uint16_t>(wnd);
}

void TcpConn::SendSegment(uint32_t seq, size_t len, uint8_t flags, bool retransmit) {
  if (retransmit && len) ++stats_.retransmitted;
  if (len) ++stats_.segments;
  TcpOut t;
  t.src = local_;
  t.dst = remote_;
  t.seq = seq;
  t.flags = flags;
  const bool syn = flags & kSYN;
  if (!(flags & kSYN) || (flags & kACK)) {
    t.flags |= kACK;
    t.ack = rcv_nxt_;
  }
  if (syn) {
    t.window = static_cast<uint16_t>(std::min<size_t>(rcv_.Room(), 65535));
    t.mss = static_cast<uint16_t>(MssFor(local_.addr(), stack_->opts_.mtu));
    if (state_ == TcpState::kSynSent) {
      t.wscale = rcv_wscale_;
      t.sack_permitted = true;
      t.timestamp = std::make_pair(Now32(), 0u);
    } else {
      t.sack_permitted = sack_ok_;
      if (ts_ok_) t.timestamp = std::make_pair(Now32(), ts_recent_);
      if (ws_ok_) t.wscale = rcv_wscale_;
    }
    rcv_adv_ = rcv_nxt_ + t.window;
  } else {
    t.window = AdvertisedWindow();
    if (ts_ok_) t.timestamp = std::make_pair(Now32(), ts_recent_);
  }
  std::vector<SackBlock> blocks;
  if (sack_ok_ && !syn && !ooo_.empty()) {
    const uint32_t base = irs_ + 1;
    for (auto& [off, data] : ooo_) {
      uint32_t l = base + static_cast<uint32_t>(off), r = l + static_cast<uint32_t>(data.size());
      if (!blocks.empty() && blocks.back().right == l) {
        blocks.back().right = r;
      } else {
        blocks.push_back({l, r});
      }
    }
    // The block with the newest data first.
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (Le(blocks[i].left, last_sack_left_) && Gt(blocks[i].right, last_sack_left_)) {
        std::swap(blocks[0], blocks[i]);
        break;
      }
    }
    if (blocks.size() > 3) blocks.resize(3);
    t.sack = blocks;
  }
  std::span<const uint8_t> p1, p2;
  if (len) {
    auto [a, b] = snd_.Peek(static_cast<uint32_t>(seq - snd_una_), len);
    p1 = a;
    p2 = b;
  }
  BuildTCP(stack_->scratch_, t, p1, p2);
  stack_->Emit(stack_->scratch_);
  if (len && model_) {
    model_->OnSend(stack_->opts_.clock->Now(), seq, static_cast<uint32_t>(len), retransmit);
    cwnd_ = model_->Window();
  }
  unacked_segs_ = 0;
  ack_now_ = false;
  delack_at_ = {};
}

void TcpConn::SendControl(uint8_t flags, uint32_t seq) { SendSegment(seq, 0, flags, false); }

// Pure acknowledgements carry the highest sequence sent: after a retransmission timeout snd_nxt_
// goes back, and a peer drops a segment that starts below what it has already received.
void TcpConn::SendAck() { SendSegment(snd_max_, 0, kACK, false); }

void TcpConn::ScheduleAck() {
  if (ack_now_ || unacked_segs_ >= 8) {
    SendAck();
    return;
  }
  if (ack_posted_) return;
  ack_posted_ = true;
  // Acknowledgements of everything that arrived in one batch go out together.
  asio::post(stack_->ex_, [self = shared_from_this()] {
    self->ack_posted_ = false;
    if (self->unacked_segs_ <= 0 || self->state_ == TcpState::kClosed) return;
    const auto& o = self->stack_->opts_;
    if (o.delayed_ack <= clock::Duration::zero() || self->unacked_segs_ >= o.delayed_ack_segments) {
      self->SendAck();
      return;
    }
    if (self->delack_at_ == clock::TimePoint{}) {
      self->delack_at_ = o.clock->Now() + o.delayed_ack;
      self->ArmTimer();
    }
  });
}

void TcpConn::Output() {
  if (state_ == TcpState::kClosed || state_ == TcpState::kSynSent ||
      state_ == TcpState::kSynRcvd)
    return;
  bool sent = false;
  // What the congestion window limits: during recovery the bytes believed in the network (the
  // SACKed and the lost ones are not), otherwise everything sent and not acknowledged.
  size_t pipe = recovery_ ? Pipe() : UnsackedFlight();
  for (;;) {
    // Resending after a timeout skips what the peer reported it holds.
    for (const auto& b : peer_sack_) {
      if (Le(b.left, snd_nxt_) && Gt(b.right, snd_nxt_)) snd_nxt_ = b.right;
    }
    const size_t off = static_cast<uint32_t>(snd_nxt_ - snd_una_);
    const size_t unsent = snd_.Size() > off ? snd_.Size() - off : 0;
    const size_t flight = Flight();
    if (unsent == 0) break;
    if (flight >= snd_wnd_) {
      ++stats_.rwnd_limited;
      break;
    }
    if (pipe >= cwnd_) {
      ++stats_.cwnd_limited;
      break;
    }
    size_t len = std::min<size_t>({unsent, mss_, snd_wnd_ - flight, cwnd_ - pipe});
    for (const auto& b : peer_sack_) {
      if (Gt(b.left, snd_nxt_) && Lt(b.left, snd_nxt_ + static_cast<uint32_t>(len)))
        len = static_cast<uint32_t>(b.left - snd_nxt_);
    }
    // No small segment while a full one will fit soon, unless it is all there is.
    if (len < mss_ && len < unsent && flight > 0 && Ge(snd_nxt_, snd_max_)) {
      if (cwnd_ - pipe < mss_) {
        ++stats_.cwnd_limited;
      } else if (snd_wnd_ - flight < mss_) {
        ++stats_.rwnd_limited;
      }
      break;
    }
    if (model_) {
      // Paced: the segment waits for its time.
      const auto now = stack_->opts_.clock->Now();
      const auto at = model_->NextSend(now);
      if (at > now) {
        pace_at_ = at;
        break;
      }
    }
    uint8_t flags = kACK;
    if (len == unsent) flags |= kPSH;
    if (!rtt_timing_ && !ts_ok_ && snd_nxt_ == snd_max_) {
      rtt_timing_ = true;
      rtt_seq_ = snd_nxt_;
      rtt_time_ = stack_->opts_.clock->Now();
    }
    SendSegment(snd_nxt_, len, flags, Lt(snd_nxt_, snd_max_));
    snd_nxt_ += static_cast<uint32_t>(len);
    if (Gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    pipe += len;
    sent = true;
  }
  const size_t off = static_cast<uint32_t>(snd_nxt_ - snd_una_);
  if (fin_queued_ && off == snd_.Size() && (!fin_sent_ || snd_nxt_ == fin_seq_)) {
    fin_seq_ = snd_nxt_;
    fin_sent_ = true;
    SendSegment(snd_nxt_, 0, kFIN | kACK, false);
    snd_nxt_ += 1;
    if (Gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    sent = true;
  }
  if ((sent || snd_nxt_ != snd_una_) && rto_at_ == clock::TimePoint{}) {
    rto_at_ = stack_->opts_.clock->Now() + rto_;
  }
  if (sent) ArmProbe();
  // Zero window with data waiting: the retransmission timer probes it.
  if (snd_wnd_ == 0 && snd_.Size() > off && rto_at_ == clock::TimePoint{}) {
    rto_at_ = stack_->opts_.clock->Now() + rto_;
  }
  ArmTimer();
}

// ---- receiving ----

void TcpConn::UpdateRtt(clock::Duration rtt) {
  if (rtt < 1ms) rtt = 1ms;
  if (model_) model_->OnRtt(rtt);
  if (!have_rtt_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    have_rtt_ = true;
  } else {
    auto d = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + d) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  rto_ = std::clamp(srtt_ + std::max<clock::Duration>(4 * rttvar_, kMinRtoSlack), kMinRto, kMaxRto);
}

void TcpConn::CubicOnAck(uint32_t acked) {
  constexpr double C = 0.4, beta = 0.7;
  auto now = stack_->opts_.clock->Now();
  if (cubic_epoch_ == clock::TimePoint{}) {
    cubic_epoch_ = now;
    if (cwnd_ < cubic_wmax_) {
      cubic_k_ = std::cbrt((cubic_wmax_ - cwnd_) / mss_ / C);
      cubic_origin_ = static_cast<uint32_t>(cubic_wmax_);
    } else {
      cubic_k_ = 0;
      cubic_origin_ = cwnd_;
    }
  }
  double t = std::chrono::duration<double>(now - cubic_epoch_ + srtt_).count();
  double target = cubic_origin_ + C * std::pow(t - cubic_k_, 3) * mss_;
  // The Reno-friendly window.
  double reno = cubic_wmax_ * beta +
                3 * (1 - beta) / (1 + beta) *
                    std::chrono::duration<double>(now - cubic_epoch_).count() /
                    std::max(1e-3, std::chrono::duration<double>(srtt_).count()) * mss_;
  target = std::max(target, reno);
  if (target > cwnd_) {
    uint64_t inc = static_cast<uint64_t>((target - cwnd_) / cwnd_ * acked);
    cwnd_ += static_cast<uint32_t>(std::min<uint64_t>(inc, acked));
  } else {
    ca_acc_ += acked;
    if (ca_acc_ >= 100ull * cwnd_) {
      cwnd_ += mss_;
      ca_acc_ = 0;
    }
  }
}

void TcpConn::OnAcked(uint32_t acked, bool, clock::Duration) {
  if (recovery_ || model_) return;
  if (cwnd_ < ssthresh_) {
    cwnd_ += std::min<uint32_t>(acked, 2 * mss_);
  } else if (stack_->opts_.congestion == Congestion::kReno) {
    ca_acc_ += acked;
    if (ca_acc_ >= cwnd_) {
      ca_acc_ -= cwnd_;
      cwnd_ += mss_;
    }
  } else {
    CubicOnAck(acked);
  }
  cwnd_ = std::min<uint32_t>(cwnd_, 64u << 20);
}

void TcpConn::EnterRecovery() {
  const uint32_t flight = static_cast<uint32_t>(Flight());
  undo_cwnd_ = cwnd_;
  undo_ssthresh_ = ssthresh_;
  undo_wmax_ = cubic_wmax_;
  undo_retrans_ = 0;
  if (model_) {
    // The controller's window stands: loss alone is no reason to send less.
  } else if (stack_->opts_.congestion == Congestion::kCubic) {
    cubic_wmax_ = cwnd_;
    cubic_epoch_ = {};
    ssthresh_ = std::max<uint32_t>(static_cast<uint32_t>(flight * 0.7), 2 * mss_);
    cwnd_ = ssthresh_;
  } else {
    ssthresh_ = std::max<uint32_t>(flight / 2, 2 * mss_);
    cwnd_ = ssthresh_;
  }
  recovery_ = true;
  recover_ = snd_max_;
  rtx_next_ = snd_una_;
  rtx_log_.clear();
  ++stats_.fast_recoveries;
  // The first hole goes out at once, whatever the pipe; the rest as the pipe allows.
  RetransmitHole();
  RetransmitLost();
  if (undo_retrans_ == 0) undo_retrans_ = -1;
}

uint32_t TcpConn::SackedBytes() const {
  uint32_t n = 0;
  for (const auto& b : peer_sack_)
    if (Gt(b.right, snd_una_)) n += b.right - (Gt(b.left, snd_una_) ? b.left : snd_una_);
  return n;
}

// Sent, not acknowledged and not held by the peer: after a timeout only what is below snd_nxt_,
// the point resending has reached.
size_t TcpConn::UnsackedFlight() const {
  uint32_t n = 0;
  for (const auto& b : peer_sack_) {
    const uint32_t l = Gt(b.left, snd_una_) ? b.left : snd_una_;
    const uint32_t r = Lt(b.right, snd_nxt_) ? b.right : snd_nxt_;
    if (Gt(r, l)) n += r - l;
  }
  return Flight() - n;
}

// Bytes believed in the network during recovery (the pipe): everything sent and not
// acknowledged, less what the peer holds, less the holes below its highest SACK that are taken
// as lost and not sent again yet.
size_t TcpConn::Pipe() const {
  size_t pipe = UnsackedFlight();
  if (peer_sack_.empty()) return pipe;
  const uint32_t high = peer_sack_.back().right;
  uint32_t from = Gt(rtx_next_, snd_una_) ? rtx_next_ : snd_una_;
  if (!Lt(from, high)) return pipe;
  // Holes in [from, high).
  uint32_t lost = high - from;
  for (const auto& b : peer_sack_) {
    uint32_t l = Gt(b.left, from) ? b.left : from;
    if (Gt(b.right, l)) lost -= b.right - l;
  }
  return pipe > lost ? pipe - lost : 0;
}

// Retransmits every hole taken as lost while the pipe has room.
void TcpConn::RetransmitLost() {
  while (recovery_ && Pipe() < cwnd_) {
    if (!RetransmitHole()) break;
  }
}

// Retransmits the first segment at or after rtx_next_ that the peer does not hold.
bool TcpConn::RetransmitHole() {
  uint32_t seq = Lt(rtx_next_, snd_una_) ? snd_una_ : rtx_next_;
  for (const auto& b : peer_sack_) {
    if (Le(b.left, seq) && Gt(b.right, seq)) seq = b.right;
  }
  if (Ge(seq, snd_max_) || (fin_sent_ && Ge(seq, fin_seq_))) {
    rtx_next_ = seq;
    return false;
  }
  // Only holes below the highest block the peer reported are known to be lost.
  if (seq != snd_una_ && (peer_sack_.empty() || Ge(seq, peer_sack_.back().right))) return false;
  size_t avail = snd_.Size() - static_cast<uint32_t>(seq - snd_una_);
  size_t len = std::min<size_t>(mss_, avail);
  for (const auto& b : peer_sack_) {
    if (Gt(b.left, seq) && Lt(b.left, seq + static_cast<uint32_t>(len)))
      len = static_cast<uint32_t>(b.left - seq);
  }
  if (len == 0) return false;
  SendSegment(seq, len, kACK, true);
  ++undo_retrans_;
  rtx_next_ = seq + static_cast<uint32_t>(len);
  rtx_log_.push_back({seq, static_cast<uint32_t>(len), snd_max_});
  return true;
}

// A retransmission is lost in turn when the peer holds three segments' worth of what was sent
// after it while its hole stays open: it goes again, without waiting for the timer.
void TcpConn::ResendLostRetransmissions() {
  std::erase_if(rtx_log_, [&](const RtxMark& m) { return Le(m.seq + m.len, snd_una_); });
  for (auto& m : rtx_log_) {
    bool held = false;
    uint32_t above = 0;
    for (const auto& b : peer_sack_) {
      if (Le(b.left, m.seq) && Ge(b.right, m.seq + m.len)) held = true;
      if (Gt(b.right, m.sent_max)) above += b.right - (Gt(b.left, m.sent_max) ? b.left : m.sent_max);
    }
    if (held || above < 3 * mss_) continue;
    const uint32_t seq = Lt(m.seq, snd_una_) ? snd_una_ : m.seq;
    const uint32_t len = m.seq + m.len - seq;
    if (fin_sent_ && Ge(seq + len, fin_seq_ + 1)) continue;
    SendSegment(seq, len, kACK, true);
    undo_retrans_ = -1;  // a loss for certain: nothing to take back
    m.sent_max = snd_max_;
  }
}

void TcpConn::ProcessData(const TcpSegment& s) {
  auto payload = s.payload;
  uint32_t seq = s.seq;
  bool fin = s.flags & kFIN;
  if (app_closed_ && !payload.empty()) {
    // Nobody will read it.
    Abort(ErrReset(), true);
    return;
  }
  if (Lt(seq, rcv_nxt_)) {
    uint32_t skip = rcv_nxt_ - seq;
    if (skip > payload.size()) {  // all old, the FIN too
      ack_now_ = true;
      return;
    }
    payload = payload.subspan(skip);
    seq = rcv_nxt_;
    if (payload.empty() && !fin) {
      ack_now_ = true;
      return;
    }
  }
  if (payload.empty() && !fin) return;
  if (fin_rcvd_) {
    ack_now_ = true;
    return;
  }
  const uint32_t window_right = rcv_nxt_ + static_cast<uint32_t>(rcv_.Room());
  if (seq == rcv_nxt_) {
    size_t n = rcv_.Push(payload);
    rcv_nxt_ += static_cast<uint32_t>(n);
    if (n < payload.size()) {
      fin = false;     // not all taken: the FIN comes again
      ack_now_ = true;  // and the sender learns the window at once (a probe is answered)
    }
    if (n) {
      // A segment larger than the MSS (from an adapter with segmentation offload) counts as the
      // full-sized segments it stands for.
      unacked_segs_ += std::max<int>(1, static_cast<int>(n / mss_));
      WakeReader();
    }
    // What waited beyond the hole.
    const uint32_t base = irs_ + 1;
    while (!ooo_.empty()) {
      auto it = ooo_.begin();
      uint32_t l = base + static_cast<uint32_t>(it->first);
      if (Gt(l, rcv_nxt_)) break;
      uint32_t skip = rcv_nxt_ - l;
      auto& d = it->second;
      if (skip < d.size()) {
        size_t m = rcv_.Push(std::span<const uint8_t>(d).subspan(skip));
        rcv_nxt_ += static_cast<uint32_t>(m);
        if (m < d.size() - skip) break;
      }
      ooo_bytes_ -= d.size();
      ooo_.erase(it);
      ack_now_ = true;
    }
    // A FIN that came beyond the hole ends the stream once the data before it is in.
    if (!fin && ooo_fin_ && ooo_.empty() && rcv_nxt_ == *ooo_fin_ && n == payload.size())
      fin = true;
    if (fin && ooo_.empty()) {
      ooo_fin_.reset();
      rcv_nxt_ += 1;
      fin_rcvd_ = true;
      ack_now_ = true;
      WakeReader();
      switch (state_) {
        case TcpState::kEstablished: state_ = TcpState::kCloseWait; break;
        case TcpState::kFinWait1: state_ = TcpState::kClosing; break;
        case TcpState::kFinWait2: GoTimeWait(); break;
        default: break;
      }
    }
    if (!ooo_.empty()) ack_now_ = true;
  } else if (Lt(seq, window_right) && !payload.empty()) {
    // Beyond a hole: kept for later and reported through SACK.
    size_t n = std::min<size_t>(payload.size(), window_right - seq);
    const uint64_t off = static_cast<uint32_t>(seq - (irs_ + 1));
    if (ooo_bytes_ + n <= kMaxOooBytes && (ooo_.size() < kMaxOooSegments || ooo_.contains(off))) {
      auto [it, added] = ooo_.try_emplace(off, payload.begin(), payload.begin() + n);
      if (added) {
        ooo_bytes_ += n;
      } else if (it->second.size() < n) {
        ooo_bytes_ += n - it->second.size();
        it->second.assign(payload.begin(), payload.begin() + n);
      }
      last_sack_left_ = seq;
      if (fin && n == payload.size()) ooo_fin_ = seq + static_cast<uint32_t>(n);
    }
    ack_now_ = true;
  } else {
    ack_now_ = true;
  }
}

void TcpConn::Segment(const IPPacket&, const TcpSegment& s) {
  auto now = stack_->opts_.clock->Now();
  last_rcv_ = now;
  ka_probes_ = 0;
  if (state_ == TcpState::kClosed) return;

  if (state_ == TcpState::kSynSent) {
    if (s.flags & kACK) {
      if (s.ack != iss_ + 1) {
        if (!(s.flags & kRST)) SendControl(kRST, s.ack);
        return;
      }
      if (s.flags & kRST) {
        Abort(ErrRefused(), false);
        return;
      }
    }
    if (s.flags & kRST) return;
    if (!(s.flags & kSYN)) return;
    irs_ = s.seq;
    rcv_nxt_ = s.seq + 1;
    rcv_adv_ = rcv_nxt_;
    if (s.options.mss) mss_ = std::max<uint32_t>(64, std::min<uint32_t>(mss_, *s.options.mss));
    if (s.options.wscale) {
      snd_wscale_ = std::min<uint8_t>(*s.options.wscale, 14);
    } else {
      rcv_wscale_ = 0;
    }
    sack_ok_ = s.options.sack_permitted;
    if (s.options.timestamp) {
      ts_ok_ = true;
      ts_recent_ = s.options.timestamp->first;
      mss_ -= 12;
    }
    if (s.flags & kACK) {
      snd_una_ = s.ack;
      snd_wnd_ = s.window;
      snd_wl1_ = s.seq;
      snd_wl2_ = s.ack;
      rto_at_ = {};
      backoff_ = 0;
      Established();
      SendAck();
    }
    return;
  }

  // Acceptability of the sequence number.
  const uint32_t offered = Gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  const uint32_t rwnd = std::max(static_cast<uint32_t>(rcv_.Room()), offered);
  const uint32_t seg_len = static_cast<uint32_t>(s.payload.size()) + ((s.flags & kFIN) ? 1 : 0);
  bool acceptable;
  if (seg_len == 0) {
    acceptable = rwnd == 0 ? s.seq == rcv_nxt_
                           : Ge(s.seq, rcv_nxt_ - 1) && Lt(s.seq, rcv_nxt_ + rwnd + 1);
  } else {
    acceptable = Lt(s.seq, rcv_nxt_ + rwnd + 1) && Gt(s.seq + seg_len, rcv_nxt_);
    if (!acceptable && Le(s.seq + seg_len, rcv_nxt_)) {
      // An old duplicate: acknowledge again (the peer lost our ACK).
      SendAck();
      return;
    }
  }
  if (s.flags & kRST) {
    if (s.seq == rcv_nxt_ || (acceptable && state_ != TcpState::kSynRcvd)) {
      if (s.seq == rcv_nxt_) {
        Abort(state_ == TcpState::kSynRcvd ? ErrRefused() : ErrReset(), false);
      } else {
        SendAck();  // challenge
      }
    }
    return;
  }
  if (!acceptable) {
    SendAck();
    return;
  }
  if (s.flags & kSYN) {
    if (state_ == TcpState::kSynRcvd && s.seq == irs_) {
      SendSegment(iss_, 0, kSYN | kACK, true);  // our SYN-ACK was lost
    } else {
      SendAck();  // challenge
    }
    return;
  }
  if (!(s.flags & kACK)) return;
  if (ts_ok_ && s.options.timestamp && Le(s.seq, rcv_nxt_)) ts_recent_ = s.options.timestamp->first;

  if (state_ == TcpState::kSynRcvd) {
    if (s.ack != iss_ + 1) {
      SendControl(kRST, s.ack);
      return;
    }
    snd_una_ = s.ack;
    snd_wnd_ = static_cast<uint32_t>(s.window) << snd_wscale_;
    snd_wl1_ = s.seq;
    snd_wl2_ = s.ack;
    rto_at_ = {};
    backoff_ = 0;
    if (ts_ok_ && s.options.timestamp && s.options.timestamp->second)
      UpdateRtt(std::chrono::milliseconds(Now32() - s.options.timestamp->second));
    Established();
    if (state_ == TcpState::kClosed) return;
  }

  // ACK processing.
  if (Gt(s.ack, snd_max_)) {
    SendAck();
    return;
  }
  // SACK scoreboard. A first block below the acknowledgement, or inside the second block,
  // reports a duplicate the peer received (D-SACK): one of our retransmissions was not needed.
  const uint32_t sacked_before = SackedBytes();
  const bool probed = probe_sent_;
  if (sack_ok_ && !s.options.sack.empty()) {
    const auto& blocks = s.options.sack;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto& b = blocks[i];
      if (!Lt(b.left, b.right)) continue;
      if (i == 0 && (Le(b.right, s.ack) ||
                     (blocks.size() > 1 && Ge(b.left, blocks[1].left) &&
                      Le(b.right, blocks[1].right)))) {
        if (undo_retrans_ > 0) --undo_retrans_;
        continue;
      }
      if (Le(b.right, s.ack) || Gt(b.right, snd_max_)) continue;
      SackBlock nb = b;
      std::vector<SackBlock> merged;
      for (const auto& e : peer_sack_) {
        if (Lt(e.right, nb.left) || Gt(e.left, nb.right)) {
          merged.push_back(e);
        } else {
          if (Lt(e.left, nb.left)) nb.left = e.left;
          if (Gt(e.right, nb.right)) nb.right = e.right;
        }
      }
      merged.push_back(nb);
      std::sort(merged.begin(), merged.end(),
                [](const SackBlock& x, const SackBlock& y) { return Lt(x.left, y.left); });
      peer_sack_ = std::move(merged);
    }
  }
  const bool sack_grew = SackedBytes() > sacked_before;
  if (model_) {
    model_->OnAck(now, Gt(s.ack, snd_una_) ? s.ack : snd_una_, peer_sack_);
    cwnd_ = model_->Window();
  }
  const uint32_t old_wnd = snd_wnd_;
  if (Lt(snd_wl1_, s.seq) || (snd_wl1_ == s.seq && Le(snd_wl2_, s.ack))) {
    snd_wnd_ = static_cast<uint32_t>(s.window) << snd_wscale_;
    snd_wl1_ = s.seq;
    snd_wl2_ = s.ack;
    if (old_wnd == 0 && snd_wnd_ > 0) {
      // The window opened: probing is over.
      backoff_ = 0;
      if (have_rtt_) rto_ = std::clamp(srtt_ + std::max<clock::Duration>(4 * rttvar_, kMinRtoSlack), kMinRto, kMaxRto);
      if (snd_una_ == snd_max_) rto_at_ = {};
    }
  }
  if (Gt(s.ack, snd_una_)) {
    uint32_t acked = s.ack - snd_una_;
    // RTT sample.
    if (ts_ok_ && s.options.timestamp && s.options.timestamp->second) {
      UpdateRtt(std::chrono::milliseconds(Now32() - s.options.timestamp->second));
    } else if (rtt_timing_ && Gt(s.ack, rtt_seq_)) {
      if (backoff_ == 0) UpdateRtt(now - rtt_time_);
      rtt_timing_ = false;
    }
    backoff_ = 0;
    uint32_t data_acked = acked;
    if (fin_sent_ && Gt(s.ack, fin_seq_)) data_acked -= 1;
    snd_.Drop(data_acked);
    snd_una_ = s.ack;
    if (Lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    while (!peer_sack_.empty() && Le(peer_sack_.front().right, snd_una_))
      peer_sack_.erase(peer_sack_.begin());
    dupacks_ = 0;
    if (rto_recovery_ && Ge(s.ack, recover_)) rto_recovery_ = false;
    if (recovery_) {
      if (Ge(s.ack, recover_)) {
        recovery_ = false;
        if (!model_) {
          cwnd_ = std::min<uint32_t>(ssthresh_, static_cast<uint32_t>(Flight()) + mss_);
          cwnd_ = std::max<uint32_t>(cwnd_, 2 * mss_);
        }
        rtx_log_.clear();
      } else {
        // Partial acknowledgement. Without SACK the next hole is taken as lost too; with it,
        // what the peer reports decides.
        if (!sack_ok_ || peer_sack_.empty()) {
          if (Lt(rtx_next_, snd_una_)) rtx_next_ = snd_una_;
          if (rtx_next_ == snd_una_) RetransmitHole();
        }
        RetransmitLost();
      }
    } else {
      OnAcked(acked, false, {});
    }
    rto_at_ = snd_una_ == snd_max_ ? clock::TimePoint{} : now + rto_;
    probe_sent_ = false;
    probe_at_ = {};
    ArmProbe();
    wr_ev_.Notify();
  } else if (s.ack == snd_una_ && s.payload.empty() && !(s.flags & kFIN) && Flight() > 0 &&
             (sack_grew || (s.options.sack.empty() && snd_wnd_ == old_wnd))) {
    // A duplicate acknowledgement: with SACK, one that reports more of what the peer holds
    // (whatever its window says, which a receiver may change on every acknowledgement).
    ++dupacks_;
    if (recovery_) RetransmitLost();
  }
  if (recovery_) ResendLostRetransmissions();
  // Loss: three duplicates, or three segments' worth held by the peer above the first hole, or
  // anything held above it in the answer to a tail-loss probe (what the probe passed was sent two
  // round trips before it).
  if (!recovery_ && !rto_recovery_ && Flight() > 0 &&
      (dupacks_ >= 3 ||
       (sack_ok_ && (SackedBytes() >= 3 * mss_ || (probed && SackedBytes() > 0))))) {
    dupacks_ = 3;
    EnterRecovery();
  }
  // Every retransmission of the last reduction came back as a duplicate: the loss was
  // reordering, and the window returns to what it was.
  if (undo_retrans_ == 0) {
    undo_retrans_ = -1;
    if (!model_) cwnd_ = std::max(cwnd_, undo_cwnd_);
    ssthresh_ = std::max(ssthresh_, undo_ssthresh_);
    cubic_wmax_ = std::max(cubic_wmax_, undo_wmax_);
    ++stats_.undone;
  }

  // State changes on our FIN being acknowledged.
  if (fin_sent_ && FinAcked(s.ack)) {
    switch (state_) {
      case TcpState::kFinWait1:
        state_ = TcpState::kFinWait2;
        end_at_ = now + kFinWait2;
        break;
      case TcpState::kClosing:
        GoTimeWait();
        break;
      case TcpState::kLastAck:
        state_ = TcpState::kClosed;
        Finish();
        return;
      default:
        break;
    }
  }
  if (state_ == TcpState::kTimeWait) {
    if (s.flags & kFIN) SendAck();
    return;
  }

  ProcessData(s);
  if (state_ == TcpState::kClosed) return;
  if (state_ == TcpState::kFinWait2 && fin_rcvd_) GoTimeWait();
  Output();
  if (ack_now_ || unacked_segs_ > 0) ScheduleAck();
  if (stack_->opts_.sender_trace) Trace(now);
}

bool TcpConn::FinAcked(uint32_t ack) const { return fin_sent_ && Gt(ack, fin_seq_); }

void TcpConn::GoTimeWait() {
  state_ = TcpState::kTimeWait;
  end_at_ = stack_->opts_.clock->Now() + kTimeWait;
  rto_at_ = {};
  snd_.Clear();  // what is still unread stays readable
  ArmTimer();
  WakeAll();
}

// One line of the sender's state a second while segments arrive, after each is taken in.
void TcpConn::Trace(clock::TimePoint now) {
  if (trace_at_ != clock::TimePoint{} && now < trace_at_) return;
  const bool first = trace_at_ == clock::TimePoint{};
  trace_at_ = now + std::chrono::seconds(1);
  const Counters d{
      .fast_recoveries = stats_.fast_recoveries - traced_.fast_recoveries,
      .timeouts = stats_.timeouts - traced_.timeouts,
      .retransmitted = stats_.retransmitted - traced_.retransmitted,
      .undone = stats_.undone - traced_.undone,
      .probes = stats_.probes - traced_.probes,
      .segments = stats_.segments - traced_.segments,
      .cwnd_limited = stats_.cwnd_limited - traced_.cwnd_limited,
      .rwnd_limited = stats_.rwnd_limited - traced_.rwnd_limited,
  };
  traced_ = stats_;
  if (first || d.segments == 0) return;
  using us = std::chrono::microseconds;
  const double m = mss_;
  char b[480];
  int n = snprintf(b, sizeof b,
           "tcp %s -> %s: cwnd %.1f ssthresh %.1f flight %.1f sacked %.1f peer window %.1f "
           "(segments), srtt %.2f ms rttvar %.2f ms rto %lld ms%s; last second: sent %llu "
           "resent %llu recoveries %llu undone %llu timeouts %llu probes %llu, rounds ended "
           "on cwnd %llu, on the peer's window %llu",
           local_.String().c_str(), remote_.String().c_str(), cwnd_ / m,
           ssthresh_ >= 0x7fffffff ? -1.0 : ssthresh_ / m, Flight() / m, SackedBytes() / m,
           snd_wnd_ / m, std::chrono::duration_cast<us>(srtt_).count() / 1e3,
           std::chrono::duration_cast<us>(rttvar_).count() / 1e3,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(rto_).count()),
           recovery_ ? " (in recovery)" : "", static_cast<unsigned long long>(d.segments),
           static_cast<unsigned long long>(d.retransmitted),
           static_cast<unsigned long long>(d.fast_recoveries),
           static_cast<unsigned long long>(d.undone), static_cast<unsigned long long>(d.timeouts),
           static_cast<unsigned long long>(d.probes),
           static_cast<unsigned long long>(d.cwnd_limited),
           static_cast<unsigned long long>(d.rwnd_limited));
  if (model_ && n > 0 && static_cast<size_t>(n) < sizeof b)
    snprintf(b + n, sizeof b - static_cast<size_t>(n), "; %s paces at %.2f Mbit/s", model_->Name(),
             static_cast<double>(model_->PacingRate()) / 1e6);
  stack_->opts_.sender_trace(b);
}

// ---- timers ----

void TcpConn::ArmTimer() {
  if (state_ == TcpState::kClosed) return;
  auto& o = stack_->opts_;
  clock::TimePoint at{};
  auto consider = [&](clock::TimePoint t) {
    if (t != clock::TimePoint{} && (at == clock::TimePoint{} || t < at)) at = t;
  };
  consider(rto_at_);
  consider(probe_at_);
  consider(end_at_);
  consider(delack_at_);
  consider(pace_at_);
  // Keep-alive is for an idle connection only: with data in flight the retransmission timer
  // watches the peer, and OnTimer probes only when nothing is outstanding, so a deadline that
  // passed during a flight must not be armed (it would fire again at once, for ever).
  if (o.keep_alive && snd_una_ == snd_max_ &&
      (state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait)) {
    ka_at_ = last_rcv_ + o.keep_alive_idle + ka_probes_ * o.keep_alive_interval;
    consider(ka_at_);
  } else {
    ka_at_ = {};
  }
  if (at == clock::TimePoint{}) return;
  if (timer_armed_ && timer_at_ <= at) return;  // fires early and re-arms
  if (!timer_) timer_ = o.clock->NewTimer(stack_->ex_);
  timer_armed_ = true;
  timer_at_ = at;
  timer_->AsyncWait(at, [w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      self->timer_armed_ = false;
      self->OnTimer();
    }
  });
}

// The tail-loss probe: with data outstanding and no acknowledgement for two round trips (10 ms
// at least), one segment goes out, so that a lost tail, or a run of lost acknowledgements, is
// reported by the answer and repaired by fast recovery instead of the retransmission timer.
void TcpConn::ArmProbe() {
  if (probe_sent_ || probe_at_ != clock::TimePoint{} || recovery_ || rto_recovery_ ||
      snd_una_ == snd_max_ || state_ == TcpState::kSynSent || state_ == TcpState::kSynRcvd)
    return;
  const auto pto = std::max<clock::Duration>(2 * srtt_, 10ms);
  if (pto >= rto_) return;
  probe_at_ = stack_->opts_.clock->Now() + pto;
}

void TcpConn::SendProbe() {
  probe_at_ = {};
  if (probe_sent_ || recovery_ || rto_recovery_ || snd_una_ == snd_max_ || snd_wnd_ == 0) return;
  probe_sent_ = true;
  ++stats_.probes;
  const size_t off = static_cast<uint32_t>(snd_nxt_ - snd_una_);
  const size_t unsent = snd_.Size() > off ? snd_.Size() - off : 0;
  if (unsent > 0 && Flight() + mss_ <= snd_wnd_) {
    // New data when there is some: it costs nothing if nothing was lost.
    const size_t len = std::min<size_t>(unsent, mss_);
    SendSegment(snd_nxt_, len, kACK | (len == unsent ? kPSH : 0), false);
    snd_nxt_ += static_cast<uint32_t>(len);
    if (Gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    return;
  }
  // Else the last segment again (the FIN, when it is the last thing sent).
  if (fin_sent_ && snd_max_ == fin_seq_ + 1) {
    SendSegment(fin_seq_, 0, kFIN | kACK, true);
    return;
  }
  const uint32_t data_end = snd_una_ + static_cast<uint32_t>(snd_.Size());
  const uint32_t end = Lt(snd_max_, data_end) ? snd_max_ : data_end;
  const uint32_t len = std::min<uint32_t>(mss_, end - snd_una_);
  if (len) SendSegment(end - len, len, kACK, true);
}

void TcpConn::OnTimer() {
  if (state_ == TcpState::kClosed) return;
  auto& o = stack_->opts_;
  auto now = o.clock->Now();
  if (pace_at_ != clock::TimePoint{} && now >= pace_at_) {
    pace_at_ = {};
    Output();
    if (state_ == TcpState::kClosed) return;
  }
  if (probe_at_ != clock::TimePoint{} && now >= probe_at_ &&
      (rto_at_ == clock::TimePoint{} || now < rto_at_))
    SendProbe();
  if (end_at_ != clock::TimePoint{} && now >= end_at_) {
    state_ = TcpState::kClosed;
    Finish();
    return;
  }
  if (rto_at_ != clock::TimePoint{} && now >= rto_at_) {
    ++backoff_;
    const bool syn = state_ == TcpState::kSynSent || state_ == TcpState::kSynRcvd;
    const bool probe = !syn && snd_wnd_ == 0 && snd_.Size() > 0;
    // A peer that keeps its window closed but answers the probes is still there.
    if (probe && backoff_ > 8) backoff_ = 8;
    if (backoff_ > (syn ? kMaxSynRetries : kMaxRetries)) {
      Abort(ErrTimedOut(), !syn);
      return;
    }
    rto_ = std::min(rto_ * 2, probe ? kMaxProbeInterval : kMaxRto);
    rto_at_ = now + rto_;
    rtt_timing_ = false;
    if (state_ == TcpState::kSynSent) {
      SendSegment(iss_, 0, kSYN, true);
    } else if (state_ == TcpState::kSynRcvd) {
      SendSegment(iss_, 0, kSYN | kACK, true);
    } else if (probe) {
      // Zero-window probe: one byte past the window.
      SendSegment(snd_una_, 1, kACK, true);
      if (Lt(snd_max_, snd_una_ + 1)) snd_max_ = snd_una_ + 1;
    } else if (snd_una_ != snd_max_) {
      // Loss of the whole flight: start again from the first unacknowledged byte.
      ++stats_.timeouts;
      probe_at_ = {};
      if (model_) {
        model_->OnTimeout(now);
        cwnd_ = model_->Window();
      } else {
        if (stack_->opts_.congestion == Congestion::kCubic) {
          cubic_wmax_ = cwnd_;
          cubic_epoch_ = {};
        }
        ssthresh_ = std::max<uint32_t>(static_cast<uint32_t>(Flight()) / 2, 2 * mss_);
        cwnd_ = mss_;
      }
      recovery_ = false;
      dupacks_ = 0;
      undo_retrans_ = -1;
      rtx_log_.clear();
      // Everything not acknowledged goes again, but for what the peer reported it holds; no
      // fast recovery until all that was sent before is acknowledged.
      rto_recovery_ = true;
      recover_ = snd_max_;
      // A peer may drop what it reported (reneging): from the second expiry on, all goes again.
      if (backoff_ > 1) peer_sack_.clear();
      snd_nxt_ = snd_una_;
      Output();
    } else {
      rto_at_ = {};
    }
  }
  if (delack_at_ != clock::TimePoint{} && now >= delack_at_) {
    delack_at_ = {};
    if (unacked_segs_ > 0) SendAck();
  }
  if (ka_at_ != clock::TimePoint{} && now >= ka_at_ && snd_una_ == snd_max_) {
    if (ka_probes_ >= o.keep_alive_count) {
      Abort(ErrTimedOut(), true);
      return;
    }
    ++ka_probes_;
    SendSegment(snd_una_ - 1, 0, kACK, false);
  }
  ArmTimer();
}

// ---- ending ----

void TcpConn::WakeAll() {
  WakeReader();
  wr_ev_.Notify();
}

void TcpConn::Abort(const Error& err, bool send_rst) {
  if (state_ == TcpState::kClosed) return;
  if (send_rst && state_ != TcpState::kSynSent) SendSegment(snd_max_, 0, kRST | kACK, false);
  if (!err_) err_ = err;
  state_ = TcpState::kClosed;
  Finish();
}

void TcpConn::Finish() {
  state_ = TcpState::kClosed;
  if (timer_) timer_->Cancel();
  timer_armed_ = false;
  snd_.Clear();
  ooo_.clear();
  ooo_bytes_ = 0;
  ooo_fin_.reset();
  WakeAll();
  stack_->Remove(Stack::Key{local_, remote_}, this);
}

// ---- application side ----

Task<Result<size_t>> TcpConn::Read(std::span<uint8_t> b) {
  if (OnExecutor(stack_->ex_)) return ReadHere(b);
  return ReadAway(b);
}

Task<void> TcpConn::WaitReadable() {
  auto self = shared_from_this();
  // A read of nothing waits as a read does and returns as soon as bytes are there.
  if (OnExecutor(stack_->ex_)) {
    (void)co_await ReadHere({});
    co_return;
  }
  auto r = co_await Park(AwayKind::kWait, {}, 0);
  if (!r) (void)co_await runtime::AwaitOn(stack_->ex_, ReadHere({}));
}

// ---- reads from another executor ----

Task<Result<size_t>> TcpConn::ReadAway(std::span<uint8_t> b) {
  auto self = shared_from_this();
  auto r = co_await Park(AwayKind::kRead, b, 0);
  if (!r) co_return co_await runtime::AwaitOn(stack_->ex_, ReadHere(b));
  if (!*r) co_return Fail(r->error());
  co_return (*r)->size();
}

Task<Result<std::span<const uint8_t>>> TcpConn::BorrowAway(size_t max) {
  auto self = shared_from_this();
  auto r = co_await Park(AwayKind::kBorrow, {}, max);
  if (!r) co_return co_await runtime::AwaitOn(stack_->ex_, BorrowHere(max));
  co_return std::move(*r);
}

// Hands the read to the stack's executor, where it is served at once or parked until the
// connection has something for it. The caller's cancellation reaches it there by the read's id.
Task<TcpConn::AwayResult> TcpConn::Park(AwayKind kind, std::span<uint8_t> buf, size_t max) {
  auto init = [](auto handler, std::shared_ptr<TcpConn> self, AwayKind kind,
                 std::span<uint8_t> buf, size_t max) {
    const uint32_t id = self->away_ids_.fetch_add(1, std::memory_order_relaxed) + 1;
    AwayRead r{kind, id, buf, max, AwayHandler(std::move(handler))};
    // The wrapped handler's slot: the wrapper takes over the caller's and forwards to its own.
    auto slot = r.done.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([w = self->weak_from_this(), ex = self->stack_->ex_, id](
                      boost::asio::cancellation_type) {
        asio::dispatch(ex, [w, id] {
          if (auto c = w.lock()) c->CancelAway(id);
        });
      });
    }
    auto ex = self->stack_->ex_;
    asio::dispatch(ex, [self = std::move(self), r = std::move(r)]() mutable {
      self->ParkHere(std::move(r));
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(AwayResult)>(
      init, asio::use_awaitable, shared_from_this(), kind, buf, max);
}

void TcpConn::ParkHere(AwayRead r) {
  // One read at a time; a deadline needs the waiting form, whose wait the deadline ends.
  if (away_ || rd_dl_) {
    CompleteAway(std::move(r.done), std::nullopt);
    return;
  }
  if (auto now = ReadNow(r.kind, r.buf, r.max)) {
    CompleteAway(std::move(r.done), std::move(now));
    return;
  }
  away_.emplace(std::move(r));
}

TcpConn::AwayResult TcpConn::ReadNow(AwayKind kind, std::span<uint8_t> buf, size_t max) {
  using Bytes = std::span<const uint8_t>;
  if (rcv_.Size() > 0) {
    switch (kind) {
      case AwayKind::kWait:
        return Result<Bytes>(Bytes{});
      case AwayKind::kRead: {
        if (buf.empty()) return Result<Bytes>(Bytes{});
        const uint32_t before = rcv_adv_ - rcv_nxt_;
        const size_t n = rcv_.Pop(buf);
        WindowOpened(before);
        return Result<Bytes>(Bytes(buf.data(), n));
      }
      case AwayKind::kBorrow:
        if (max > 0) return Result<Bytes>(rcv_.Lend(max));
        break;
    }
  }
  if (auto st = ReadBlocked(); !st) return Result<Bytes>(Fail(st.error()));
  return std::nullopt;
}

// Whatever woke the reader (bytes, the end, an error, a close) is looked at once the current
// segment is done with, in a turn of its own.
void TcpConn::WakeReader() {
  rd_ev_.Notify();
  if (!away_ || away_posted_) return;
  away_posted_ = true;
  asio::post(stack_->ex_, [self = shared_from_this()] {
    self->away_posted_ = false;
    self->ServeAway();
  });
}

void TcpConn::ServeAway() {
  if (!away_) return;
  auto now = ReadNow(away_->kind, away_->buf, away_->max);
  if (!now) return;
  AwayHandler h = std::move(away_->done);
  away_.reset();
  CompleteAway(std::move(h), std::move(now));
}

void TcpConn::CancelAway(uint32_t id) {
  if (!away_ || away_->id != id) return;
  AwayHandler h = std::move(away_->done);
  const AwayKind kind = away_->kind;
  away_.reset();
  if (kind == AwayKind::kWait) {
    CompleteAway(std::move(h), Result<std::span<const uint8_t>>(std::span<const uint8_t>{}));
    return;
  }
  CompleteAway(std::move(h), Result<std::span<const uint8_t>>(
                                 Fail(net::OpError("read", "tcp", LocalAddr(), RemoteAddr(), net::ErrCanceled()))));
}

// The reader resumes on its own executor, where its cancellation slot is also let go.
void TcpConn::CompleteAway(AwayHandler h, AwayResult r) {
  auto ex = asio::prefer(boost::asio::get_associated_executor(h), asio::execution::blocking.never);
  ex.execute([h = std::move(h), r = std::move(r)]() mutable {
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(h)(std::move(r));
  });
}

void TcpConn::WindowOpened(uint32_t before) {
  const size_t room = rcv_.Room();
  if (state_ != TcpState::kClosed && state_ != TcpState::kTimeWait &&
      room >= before + 2 * mss_ && (room - before >= rcv_.Limit() / 4 || before < mss_)) {
    SendAck();
  }
}

Status TcpConn::ReadBlocked() const {
  if (fin_rcvd_) return Fail(net::ErrEOF());
  if (err_) return Fail(net::OpError("read", "tcp", LocalAddr(), RemoteAddr(), err_));
  if (app_closed_) return Fail(net::OpError("read", "tcp", LocalAddr(), RemoteAddr(), net::ErrClosed()));
  if (state_ == TcpState::kClosed) return Fail(net::ErrEOF());
  if (rd_dl_ && rd_dl_->Expired())
    return Fail(net::OpError("read", "tcp", LocalAddr(), RemoteAddr(), net::ErrDeadlineExceeded()));
  return Ok();
}

Task<Result<size_t>> TcpConn::ReadHere(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (rcv_.Size() > 0) {
      if (b.empty()) co_return 0;
      const uint32_t before = rcv_adv_ - rcv_nxt_;
      size_t n = rcv_.Pop(b);
      WindowOpened(before);
      co_return n;
    }
    if (auto st = ReadBlocked(); !st) co_return Fail(st.error());
    ++rd_waiting_;
    auto why = co_await rd_ev_.Wait(rd_dl_.get());
    --rd_waiting_;
    DropReadDeadline();
    if (auto st = WaitEnded("read", why); !st) co_return Fail(st.error());
  }
}

Status TcpConn::WaitEnded(const char* op, net::OpDeadline::Reason why) const {
  if (why == net::OpDeadline::Reason::kDeadline)
    return Fail(net::OpError(op, "tcp", LocalAddr(), RemoteAddr(), net::ErrDeadlineExceeded()));
  if (why == net::OpDeadline::Reason::kCanceled)
    return Fail(net::OpError(op, "tcp", LocalAddr(), RemoteAddr(), net::ErrCanceled()));
  return Ok();
}

// No frame of its own: BorrowHere keeps the connection alive, and a loan waits for the peer's
// bytes as long as the connection is quiet (parked, when it comes from another executor).
Task<Result<std::span<const uint8_t>>> TcpConn::Borrow(size_t max) {
  if (OnExecutor(stack_->ex_)) return BorrowHere(max);
  return BorrowAway(max);
}

Task<Result<std::span<const uint8_t>>> TcpConn::BorrowHere(size_t max) {
  auto self = shared_from_this();
  for (;;) {
    if (rcv_.Size() > 0 && max > 0) co_return rcv_.Lend(max);
    if (auto st = ReadBlocked(); !st) co_return Fail(st.error());
    ++rd_waiting_;
    auto why = co_await rd_ev_.Wait(rd_dl_.get());
    --rd_waiting_;
    DropReadDeadline();
    if (auto st = WaitEnded("read", why); !st) co_return Fail(st.error());
  }
}

void TcpConn::Return(size_t n) {
  asio::dispatch(stack_->ex_, [self = shared_from_this(), n] {
    const uint32_t before = self->rcv_adv_ - self->rcv_nxt_;
    self->rcv_.Return(n);
    self->WindowOpened(before);
  });
}

Task<Result<size_t>> TcpConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  co_return co_await OnStack(stack_->ex_, WriteHere(b));
}

Task<Result<size_t>> TcpConn::WriteHere(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  size_t done = 0;
  for (;;) {
    if (app_closed_)
      co_return Fail(net::OpError("write", "tcp", LocalAddr(), RemoteAddr(), net::ErrClosed()));
    if (err_) co_return Fail(net::OpError("write", "tcp", LocalAddr(), RemoteAddr(), err_));
    if (write_closed_ || state_ == TcpState::kClosed || state_ == TcpState::kTimeWait)
      co_return Fail(net::OpError("write", "tcp", LocalAddr(), RemoteAddr(), net::ErrClosedPipe()));
    if (wr_dl_ && wr_dl_->Expired())
      co_return Fail(net::OpError("write", "tcp", LocalAddr(), RemoteAddr(), net::ErrDeadlineExceeded()));
    if (state_ != TcpState::kSynSent && state_ != TcpState::kSynRcvd) {
      done += snd_.Push(b.subspan(done));
      app_wrote_ = app_wrote_ || done > 0;
      Output();
      if (done == b.size()) co_return done;
    }
    auto why = co_await wr_ev_.Wait(wr_dl_.get());
    if (auto st = WaitEnded("write", why); !st) co_return Fail(st.error());
  }
}

void TcpConn::CloseWriteHere() {
  if (write_closed_) return;
  write_closed_ = true;
  switch (state_) {
    case TcpState::kEstablished: state_ = TcpState::kFinWait1; break;
    case TcpState::kCloseWait: state_ = TcpState::kLastAck; break;
    case TcpState::kSynRcvd:
    case TcpState::kSynSent: Abort(net::ErrClosed(), true); return;
    default: return;
  }
  fin_queued_ = true;
  Output();
}

Task<Status> TcpConn::CloseWriteTask() {
  auto self = shared_from_this();
  CloseWriteHere();
  co_return Ok();
}

Task<Status> TcpConn::CloseWrite() {
  auto self = shared_from_this();
  co_return co_await OnStack(stack_->ex_, CloseWriteTask());
}

void TcpConn::CloseHere() {
  if (app_closed_) return;
  // Unread data, or data still arriving, is answered with a reset as a kernel socket does. So is
  // a close before a single byte went back to a client that has not finished sending: the proxy
  // behind the connection could not reach the destination, and the client learns that as it
  // would from the destination itself.
  if (rcv_.Size() > 0 || !ooo_.empty() || (!app_wrote_ && !fin_rcvd_)) {
    app_closed_ = true;
    rcv_.Clear();
    Abort(net::ErrClosed(), true);
    return;
  }
  CloseWriteHere();
  app_closed_ = true;
  WakeAll();
  if (state_ == TcpState::kFinWait2 || state_ == TcpState::kFinWait1) {
    end_at_ = stack_->opts_.clock->Now() + kFinWait2;
    ArmTimer();
  }
}

Status TcpConn::Close() {
  if (close_called_.exchange(true)) return Fail(net::OpError("close", "tcp", LocalAddr(), RemoteAddr(), net::ErrClosed()));
  asio::dispatch(stack_->ex_, [self = shared_from_this()] { self->CloseHere(); });
  return Ok();
}

// The read deadline exists while one is set (or a wait is still bound to it): a connection
// whose first bytes were awaited with a deadline does not keep it, nor its timer, once the
// deadline is removed. A reader parked from another executor goes back to its caller to wait in
// the form that the deadline ends; one waiting here looks again, bound to the new deadline.
Status TcpConn::SetReadDeadline(net::TimePoint t) {
  asio::dispatch(stack_->ex_, [self = shared_from_this(), t] {
    if (t == net::TimePoint{}) {
      if (self->rd_dl_) self->rd_dl_->Set(t);
      self->DropReadDeadline();
      return;
    }
    if (!self->rd_dl_) {
      self->rd_dl_ = std::make_unique<net::OpDeadline>(self->stack_->ex_, self->stack_->opts_.clock);
      self->rd_dl_->Set(t);
      self->rd_ev_.Notify();
    } else {
      self->rd_dl_->Set(t);
    }
    if (!self->away_) return;
    AwayHandler h = std::move(self->away_->done);
    self->away_.reset();
    CompleteAway(std::move(h), std::nullopt);
  });
  return Ok();
}

void TcpConn::DropReadDeadline() {
  if (rd_dl_ && rd_waiting_ == 0 && rd_dl_->Get() == net::TimePoint{}) rd_dl_.reset();
}
// The write deadline is made when first set: most connections never set one.
Status TcpConn::SetWriteDeadline(net::TimePoint t) {
  asio::dispatch(stack_->ex_, [self = shared_from_this(), t] {
    if (!self->wr_dl_) {
      if (t == net::TimePoint{}) return;
      self->wr_dl_ = std::make_unique<net::OpDeadline>(self->stack_->ex_, self->stack_->opts_.clock);
      self->wr_dl_->Set(t);
      // A write that waits without a deadline looks again, now bound to this one.
      self->wr_ev_.Notify();
      return;
    }
    self->wr_dl_->Set(t);
  });
  return Ok();
}

}  // namespace orvane::component::ipstack
