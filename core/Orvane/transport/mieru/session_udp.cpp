/*
 * Carries mieru sessions over datagrams, adding the ordering, acknowledgement, resending and
 * congestion control that a stream transport would supply. Write cuts data into queue_, Pump moves
 * it to inflight_ as the windows allow, and OnAck removes what the peer confirms. Incoming
 * segments are put in order in ready_ for Read. One timer drives resends and the end of a close.
 * The client reads its own socket for one session, while the server shares a socket and finds the
 * session by peer address and session id. Session state has no lock, so calls belong on the
 * session's executor; Close and the deadline setters dispatch there themselves.
 */
#include "transport/mieru/session_udp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <boost/asio/dispatch.hpp>

#include "common/runtime/runtime.h"

namespace orvane::transport::mieru {

namespace asio = boost::asio;

// One writer per socket: datagrams leave in the order they were put, one WriteTo at a time. A
// datagram the socket refuses is dropped (the sessions resend what matters); past kMaxQueue
// waiting datagrams new ones are dropped too.
class DatagramWriter : public std::enable_shared_from_this<DatagramWriter> {
 public:
  static constexpr size_t kMaxQueue = 8192;
  explicit DatagramWriter(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  // Never waits: it queues the datagram and starts Drain if none is running. shared_from_this
  // requires the writer to be held by a shared_ptr.
  void Send(std::vector<uint8_t> d, net::NetAddrPtr to) {
    if (q_.size() >= kMaxQueue) return;
    q_.emplace_back(std::move(d), std::move(to));
    if (running_) return;
    // Set before the spawn, so a second Send made before Drain starts does not launch a second
    // writer.
    running_ = true;
    runtime::Spawn(
        pc_->GetExecutor(), [self = shared_from_this()] { return self->Drain(); }, "mieru udp tx");
  }

 private:
  Task<void> Drain() {
    while (!q_.empty()) {
      // The datagram is moved out and popped before the wait, so its bytes live in this coroutine
      // while Send may append to the queue.
      auto [d, to] = std::move(q_.front());
      q_.pop_front();
      (void)co_await pc_->WriteTo(d, *to);
    }
    // There is no suspension between the last empty check and this line, so a Send on the same
    // executor either is drained by this run or starts a new one.
    running_ = false;
  }
  net::PacketConnPtr pc_;
  std::deque<std::pair<std::vector<uint8_t>, net::NetAddrPtr>> q_;
  bool running_ = false;
};

namespace {

uint32_t Minutes(const clock::ClockPtr& c) {
  return uint32_t(
      std::chrono::duration_cast<std::chrono::minutes>(c->WallNow().time_since_epoch()).count());
}

int64_t UnixSeconds(const clock::ClockPtr& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c->WallNow().time_since_epoch())
      .count();
}

// Rounds to the nearest slot, not down. With 120-second slots, 1700000000 gives 14166667 although
// only 14166666 whole slots have passed.
int64_t Slot(int64_t unix_seconds) {
  return int64_t(std::llround(double(unix_seconds) / double(kTimeSlotSeconds)));
}

// Wraps with %w so that Is() can still match the cause, such as a passed deadline.
Error Op(std::string_view op, const Error& e) { return Errorf("mieru %s: %w", op, e); }

}  // namespace

// --- datagram segments ---

Status SealDatagram(Cipher& c, std::string_view username, Metadata m,
                    std::span<const uint8_t> payload, std::vector<uint8_t>& out,
                    std::optional<uint8_t> prefix, std::optional<uint8_t> suffix) {
  if (!IsSessionType(m.type) && payload.size() > kUDPMaxPayload)
    return Fail("mieru: payload too long for one datagram");
  // Every datagram carries its own random nonce, so it can be opened whatever was lost or
  // reordered before it.
  Nonce n;
  RAND_bytes(n.data(), int(n.size()));
  // Must follow the random fill, because the hint is computed from the first 16 bytes and replaces
  // the last 4. An empty name leaves the nonce fully random.
  if (!username.empty()) SetUserHint(n, username);
  c.SetNonce(n);
  // assign drops the previous contents, which lets callers reuse one buffer for all their
  // datagrams.
  out.assign(n.begin(), n.end());
  return AppendSegment(c, m, payload, out, prefix, suffix);
}

// Shorter than 24 + 48 = 72 bytes cannot hold even a segment without payload, so such input gives
// no nonce.
std::optional<Nonce> DatagramNonce(std::span<const uint8_t> in) {
  if (in.size() < kNonceSize + kSealedMetadataSize) return {};
  Nonce n;
  std::memcpy(n.data(), in.data(), n.size());
  return n;
}

Result<Metadata> OpenDatagramMetadata(Cipher& c, std::span<const uint8_t> in) {
  auto n = DatagramNonce(in);
  if (!n) return Fail(ErrShortSegment());
  // Overwrites the cipher's running nonce. Opening the metadata then advances it to the one the
  // body was sealed with, so OpenBody must come next on the same cipher.
  c.SetNonce(*n);
  return OpenMetadata(c, in.subspan(kNonceSize).first<kSealedMetadataSize>());
}

Result<DecodedSegment> OpenDatagram(Cipher& c, std::span<const uint8_t> in) {
  auto m = OpenDatagramMetadata(c, in);
  if (!m) return Fail(m.error());
  auto rest = in.subspan(kNonceSize + kSealedMetadataSize);
  // A datagram holds exactly one segment, so trailing bytes are refused as well as missing ones.
  if (rest.size() != BodySize(*m)) return Fail("mieru: datagram of the wrong size");
  // OpenBody decrypts in place. The copy keeps the received bytes intact, which the server needs
  // when it tries several keys on one datagram.
  std::vector<uint8_t> body(rest.begin(), rest.end());
  auto p = OpenBody(c, *m, body);
  if (!p) return Fail(p.error());
  return DecodedSegment{*m, {p->begin(), p->end()}, in.size()};
}

// --- session ---

UDPSession::UDPSession(Params p)
    : ex_(p.ex),
      clock_(clock::Require(p.clock, "mieru udp session")),
      is_client_(p.is_client),
      session_id_(p.session_id),
      key_(p.key),
      cipher_(std::move(p.cipher)),
      hint_user_(std::move(p.hint_user)),
      send_(std::move(p.send)),
      local_(std::move(p.local)),
      remote_(std::move(p.remote)),
      on_end_(std::move(p.on_end)),
      opened_(!p.is_client),
      timer_(clock_->NewTimer(ex_)),
      ack_timer_(clock_->NewTimer(ex_)),
      read_ev_(ex_),
      write_ev_(ex_),
      open_ev_(ex_),
      rd_(ex_, clock_),
      wr_(ex_, clock_) {}

UDPSession::~UDPSession() = default;

// Smoothed round trip plus four times its variation, clamped, then doubled per backoff step up to
// 32 times and capped again. For example, 80 ms and 10 ms give 120 ms, and a backoff of 2 makes
// that 480 ms when the limits allow it. An srtt_us_ of 0 means no sample yet.
int64_t UDPSession::RTOMillis() const {
  int64_t base = srtt_us_ == 0 ? kUDPInitialRTOMillis : (srtt_us_ + 4 * rttvar_us_) / 1000;
  base = std::clamp(base, kUDPMinRTOMillis, kUDPMaxRTOMillis);
  return std::min(base << std::min(backoff_, 5), kUDPMaxRTOMillis);
}

// Counted in segments, not bytes. Segments waiting behind a gap take room just like those waiting
// for Read, and an overfull buffer gives 0 instead of wrapping.
uint16_t UDPSession::FreeWindow() const {
  size_t held = ready_.size() + out_of_order_.size();
  return held >= kUDPWindow ? 0 : uint16_t(kUDPWindow - held);
}

void UDPSession::SendSessionSegment(uint8_t type, std::span<const uint8_t> payload,
                                    uint8_t status, uint32_t seq) {
  Metadata m;
  m.type = type;
  m.timestamp = Minutes(clock_);
  m.session_id = session_id_;
  m.seq = seq;
  m.status = status;
  if (SealDatagram(cipher_, hint_user_, m, payload, wire_)) send_(wire_);
}

// Serves first sends and resends alike. The metadata is rebuilt and sealed under a new nonce each
// time, so even a resent segment carries the current acknowledgement and window.
void UDPSession::SendData(uint32_t seq, Outgoing& o) {
  Metadata m;
  m.type = DataType();
  m.timestamp = Minutes(clock_);
  m.session_id = session_id_;
  m.seq = seq;
  m.unack_seq = recv_next_;
  m.window = FreeWindow();
  m.fragment = kFragment;
  // Remembers that the peer was told of little room, so that Read announces it when space returns.
  if (m.window < kUDPWindow / 4) window_was_low_ = true;
  unacked_in_order_ = 0;  // the segment acknowledges too
  if (!SealDatagram(cipher_, hint_user_, m, o.payload, wire_)) return;
  send_(wire_);
  o.sent = clock_->Now();
  // tries stays at 1 until a resend, and OnAck relies on that to pick segments fit for timing.
  if (o.tries++ > 0) ++resent_;
}

void UDPSession::SendAck() {
  unacked_in_order_ = 0;
  Metadata m;
  m.type = AckType();
  m.timestamp = Minutes(clock_);
  m.session_id = session_id_;
  // An ack shows the next data number without using it up. It is never put in inflight_, so it is
  // neither resent nor acknowledged.
  m.seq = next_seq_;
  m.unack_seq = recv_next_;
  m.window = FreeWindow();
  m.fragment = kFragment;
  if (m.window < kUDPWindow / 4) window_was_low_ = true;
  if (SealDatagram(cipher_, hint_user_, m, {}, wire_)) send_(wire_);
}

// Sends what the fixed window, the congestion window and the peer's window allow. The peer's
// window counts as at least 1: at 0, one segment may still be in flight, and its acknowledgement
// can bring the new window. Without that, both sides could wait forever.
void UDPSession::Pump() {
  if (ended_ || !opened_) return;
  const size_t limit =
      std::min<size_t>(std::min<size_t>(kUDPWindow, cwnd_), std::max<size_t>(1, peer_window_));
  while (!queue_.empty() && inflight_.size() < limit) {
    const uint32_t seq = next_seq_++;
    auto& o = inflight_[seq];
    o.payload = std::move(queue_.front());
    queue_.pop_front();
    SendData(seq, o);
  }
  if (queue_.size() < kUDPWindow) write_ev_.Notify();
  // The close request waits until all data is acknowledged. Its number is the one after the last
  // data segment, which tells the peer where the stream ends.
  if (local_closed_ && queue_.empty() && inflight_.empty() && !close_sent_) {
    close_sent_ = true;
    session_tries_ = 1;
    session_sent_ = clock_->Now();
    closed_at_ = session_sent_;
    SendSessionSegment(kCloseSessionRequest, {}, kStatusOK, next_seq_);
  }
  ArmTimer();
}

// unack is the next number the peer expects. With acked_ at 10, an unack of 13 confirms 10, 11 and
// 12. A value beyond next_seq_ confirms nothing, as those numbers were never sent.
void UDPSession::OnAck(uint32_t unack, uint16_t window, bool pure) {
  peer_window_ = window;
  if (unack > acked_ && unack <= next_seq_) {
    // Only a segment sent once is timed, since an acknowledgement cannot tell which copy of a
    // resent one it answers.
    if (auto it = inflight_.find(unack - 1); it != inflight_.end() && it->second.tries == 1) {
      const int64_t sample = std::chrono::duration_cast<std::chrono::microseconds>(
                                 clock_->Now() - it->second.sent)
                                 .count();
      if (srtt_us_ == 0) {
        srtt_us_ = std::max<int64_t>(sample, 1);
        rttvar_us_ = sample / 2;
      } else {
        // The variation is updated first because it needs the old average. With 100 ms average, 50
        // ms variation and a 60 ms sample, it becomes (150 + 40) / 4 = 47.5 ms and the average
        // (700 + 60) / 8 = 95 ms.
        rttvar_us_ = (3 * rttvar_us_ + std::abs(srtt_us_ - sample)) / 4;
        srtt_us_ = std::max<int64_t>((7 * srtt_us_ + sample) / 8, 1);
      }
    }
    const size_t newly = unack - acked_;
    inflight_.erase(inflight_.begin(), inflight_.lower_bound(unack));
    acked_ = unack;
    if (!recovering_) {
      // Below ssthresh_ the window grows by every confirmed segment; above it, by one per full
      // window confirmed, so 32 becomes 33 after 32 more segments.
      if (cwnd_ < ssthresh_) {
        cwnd_ = std::min<size_t>(cwnd_ + newly, kUDPWindow);
      } else if ((cwnd_acc_ += newly) >= cwnd_) {
        cwnd_acc_ = 0;
        cwnd_ = std::min<size_t>(cwnd_ + 1, kUDPWindow);
      }
    }
    dup_acks_ = 0;
    backoff_ = 0;
    if (recovering_) {
      // recover_ is the last number sent when the loss was found. An acknowledgement short of it
      // means the next segment is missing too: with recover_ at 20, an unack of 15 resends 15 at
      // once without waiting for the timer.
      if (unack > recover_ || inflight_.empty()) {
        recovering_ = false;
      } else {
        SendData(inflight_.begin()->first, inflight_.begin()->second);
      }
    }
  } else if (pure && unack == acked_ && !inflight_.empty()) {
    // Only pure acks count as duplicates. Data segments repeat the same number simply because the
    // peer is sending.
    if (++dup_acks_ == kUDPDupAcks && !recovering_) {
      OnLoss(false);
      recovering_ = true;
      recover_ = next_seq_ - 1;
      SendData(inflight_.begin()->first, inflight_.begin()->second);
    }
  }
  Pump();
}

// Duplicate acks show that later segments still arrive, so sending goes on at half the amount in
// flight. A timeout falls back to the smallest window.
void UDPSession::OnLoss(bool timeout) {
  ssthresh_ = std::max(inflight_.size() / 2, kUDPMinWindow);
  cwnd_ = timeout ? kUDPMinWindow : ssthresh_;
  cwnd_acc_ = 0;
}

// One timer serves the unanswered open or close request, the lowest unacknowledged segment and the
// linger limit, and is set for the earliest of them.
void UDPSession::ArmTimer() {
  if (ended_) return;
  net::TimePoint at = net::TimePoint::max();
  const auto rto = std::chrono::milliseconds(RTOMillis());
  if ((is_client_ && !opened_ && session_tries_ > 0) || (close_sent_ && !close_acked_))
    at = std::min(at, session_sent_ + rto);
  // The timer runs for the lowest unacknowledged segment (a resent one restarts it).
  if (!inflight_.empty()) at = std::min(at, inflight_.begin()->second.sent + rto);
  if (close_sent_) at = std::min(at, closed_at_ + std::chrono::milliseconds(kUDPLingerMillis));
  // A timer that fires too early finds nothing due and arms again; only an earlier time re-arms.
  if (at == net::TimePoint::max() || (timer_at_ != net::TimePoint{} && timer_at_ <= at)) return;
  timer_at_ = at;
  // The pending wait holds only a weak reference, so the timer does not keep a dropped session
  // alive.
  std::weak_ptr<UDPSession> weak = weak_from_this();
  timer_->AsyncWait(at, [weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      // Cleared before OnTimer, otherwise the ArmTimer call at its end would take the spent timer
      // for a running one.
      s->timer_at_ = {};
      s->OnTimer();
    }
  });
}

void UDPSession::OnTimer() {
  if (ended_) return;
  const auto now = clock_->Now();
  const auto rto = std::chrono::milliseconds(RTOMillis());
  // Checked first: past the linger time the session ends even if the peer never answered the close
  // or never closed its own side.
  if (close_sent_ && now >= closed_at_ + std::chrono::milliseconds(kUDPLingerMillis)) {
    End(net::ErrClosed());
    return;
  }
  if (is_client_ && !opened_ && session_tries_ > 0 && now >= session_sent_ + rto) {
    if (session_tries_ >= kUDPMaxTries) {
      End(Error::New("mieru: the server does not answer the open-session request"));
      return;
    }
    ++session_tries_;
    ++backoff_;
    session_sent_ = now;
    SendSessionSegment(kOpenSessionRequest, open_payload_, kStatusOK, 0);
  }
  if (close_sent_ && !close_acked_ && now >= session_sent_ + rto) {
    if (session_tries_ >= kUDPMaxTries) {
      End(net::ErrClosed());
      return;
    }
    ++session_tries_;
    ++backoff_;
    session_sent_ = now;
    SendSessionSegment(kCloseSessionRequest, {}, kStatusOK, next_seq_);
  }
  if (!inflight_.empty()) {
    auto first = inflight_.begin();
    if (now >= first->second.sent + rto) {
      // After kUDPMaxTries sends of the same segment without progress, the peer counts as gone.
      if (first->second.tries >= kUDPMaxTries) {
        End(Error::New("mieru: the peer stopped acknowledging"));
        return;
      }
      ++backoff_;
      OnLoss(true);
      // Everything from the first unacknowledged segment on may be lost: resend the first and
      // recover the rest from the acks.
      recovering_ = true;
      recover_ = next_seq_ - 1;
      SendData(first->first, first->second);
    }
  }
  ArmTimer();
}

// Ends the session early once both directions are closed and our close is confirmed. Otherwise the
// linger limit does it.
void UDPSession::MaybeFinish() {
  if (local_closed_ && close_acked_ && peer_closed_) End(net::ErrClosed());
}

void UDPSession::OnSegment(const Metadata& m, std::span<const uint8_t> payload) {
  if (ended_) return;
  // End can run on_end_, which on the server drops the table's reference to this session, so one
  // is held until the method returns.
  auto self = shared_from_this();
  const uint8_t peer_data = is_client_ ? kDataServerToClient : kDataClientToServer;
  const uint8_t peer_ack = is_client_ ? kAckServerToClient : kAckClientToServer;
  if (m.type == peer_data) {
    bool delivered = false, in_order = false;
    // Old duplicates and segments too far ahead are not stored, yet they are still acknowledged
    // below, which tells the peer where this side stands.
    if (m.seq >= recv_next_ && m.seq - recv_next_ < 2u * kUDPWindow) {
      if (m.seq == recv_next_ && out_of_order_.empty()) in_order = true;
      if (m.seq == recv_next_) {
        // After a local close the payload is thrown away but the number still advances, so the
        // peer can finish its sends.
        if (!local_closed_) ready_.emplace_back(payload.begin(), payload.end());
        ++recv_next_;
        delivered = true;
        // Filling a gap releases what waited behind it. With 6, 7 and 9 stored, the arrival of 5
        // moves recv_next_ to 8, and 9 keeps waiting for 8.
        for (auto it = out_of_order_.begin();
             it != out_of_order_.end() && it->first == recv_next_;
             it = out_of_order_.erase(it)) {
          if (!local_closed_) ready_.push_back(std::move(it->second));
          ++recv_next_;
        }
      } else {
        out_of_order_.emplace(m.seq, std::vector<uint8_t>(payload.begin(), payload.end()));
      }
    }
    // Anything out of order, repeated or filling a gap is acknowledged at once, which gives the
    // peer the duplicate acks it counts. Plain in-order data waits for kUDPAckEvery segments or
    // the delay timer.
    if (!in_order || ++unacked_in_order_ >= kUDPAckEvery) {
      SendAck();
    } else if (!ack_timer_armed_) {
      ack_timer_armed_ = true;
      std::weak_ptr<UDPSession> weak = weak_from_this();
      ack_timer_->AsyncWait(clock_->Now() + std::chrono::milliseconds(kUDPAckDelayMillis),
                            [weak](boost::system::error_code) {
                              auto s = weak.lock();
                              if (!s) return;
                              s->ack_timer_armed_ = false;
                              // A data segment sent in the meantime has acknowledged already and
                              // reset the counter, so no separate ack is needed.
                              if (!s->ended_ && s->unacked_in_order_ > 0) s->SendAck();
                            });
    }
    if (delivered) read_ev_.Notify();
    OnAck(m.unack_seq, m.window, false);
  } else if (m.type == peer_ack) {
    OnAck(m.unack_seq, m.window, true);
  } else if (m.type == kOpenSessionRequest && !is_client_) {
    // A repeated request means the response may have been lost, so the stored one is sent again.
    // Before Reply there is nothing to send, and the client's timer repeats the request.
    if (replied_) SendSessionSegment(kOpenSessionResponse, open_payload_, open_status_, 0);
  } else if (m.type == kOpenSessionResponse && is_client_) {
    if (!opened_) {
      opened_ = true;
      // The request kept for resending is no longer needed, so its buffer takes the response
      // payload, which Open then decodes.
      open_payload_.assign(payload.begin(), payload.end());
      open_status_ = m.status;
      session_tries_ = 0;
      backoff_ = 0;
      open_ev_.Notify();
      Pump();
    }
  } else if (m.type == kCloseSessionRequest) {
    if (!peer_closed_) {
      peer_closed_ = true;
      // Data below this number may still be on its way, so Read reports the end only once
      // recv_next_ reaches it.
      peer_end_seq_ = m.seq;
      read_ev_.Notify();
    }
    // Repeated close requests are answered too, because the earlier response may have been lost.
    SendSessionSegment(kCloseSessionResponse, {}, kStatusOK, m.seq);
    MaybeFinish();
  } else if (m.type == kCloseSessionResponse) {
    if (close_sent_) {
      close_acked_ = true;
      MaybeFinish();
    }
  }
}

void UDPSession::End(Error why) {
  if (ended_) return;
  auto self = shared_from_this();
  // Set before the callbacks, so that a nested End returns at once and the first error is the one
  // kept.
  ended_ = true;
  err_ = std::move(why);
  timer_->Cancel();
  ack_timer_->Cancel();
  read_ev_.Notify();
  write_ev_.Notify();
  open_ev_.Notify();
  if (auto f = std::move(on_end_)) f();
}

Task<Status> UDPSession::Open(std::vector<uint8_t> request) {
  auto self = shared_from_this();
  open_payload_ = std::move(request);
  session_tries_ = 1;
  session_sent_ = clock_->Now();
  // Sent once here; OnTimer repeats it until a response arrives or the tries run out.
  SendSessionSegment(kOpenSessionRequest, open_payload_, kStatusOK, 0);
  ArmTimer();
  while (!opened_ && !ended_) co_await open_ev_.Wait();
  if (!opened_) co_return Fail(err_ ? err_ : net::ErrClosed());
  auto bound = DecodeReply(open_payload_);
  if (!bound) co_return Fail(bound.error());
  if (open_status_ != kStatusOK)
    co_return Fail(Errorf("mieru: server refused the session with status %d", int(open_status_)));
  co_return Ok();
}

Task<Status> UDPSession::Reply(uint8_t code, const netip::SocksAddr& bound) {
  auto self = shared_from_this();
  if (ended_) co_return Fail(err_ ? err_ : net::ErrClosed());
  open_payload_ = EncodeReply(code, bound);
  open_status_ = code == 0 ? kStatusOK : code;
  // From now on OnSegment answers repeated requests with the stored response. That is how a lost
  // response is recovered, as Reply itself does not wait for confirmation.
  replied_ = true;
  SendSessionSegment(kOpenSessionResponse, open_payload_, open_status_, 0);
  co_return Ok();
}

Task<Result<size_t>> UDPSession::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    // Buffered data comes before every end or error check, so what arrived before the session
    // ended can still be read. One call returns bytes of one payload at most: a 1000-byte payload
    // read with a 600-byte buffer gives 600, then 400.
    if (!ready_.empty()) {
      auto& front = ready_.front();
      const size_t n = std::min(b.size(), front.size() - ready_off_);
      std::memcpy(b.data(), front.data() + ready_off_, n);
      ready_off_ += n;
      if (ready_off_ == front.size()) {
        ready_.pop_front();
        ready_off_ = 0;
        // The peer was last told of less than a quarter of the window. Once half is free it gets
        // an unasked ack, since it may be holding data back and would otherwise learn of the space
        // late.
        if (window_was_low_ && FreeWindow() >= kUDPWindow / 2 && !ended_) {
          window_was_low_ = false;
          SendAck();
        }
      }
      co_return n;
    }
    // Comes before the ended_ check, so a stream the peer closed and that arrived in full still
    // reads as EOF after the session is over.
    if (peer_closed_ && recv_next_ >= peer_end_seq_) co_return Fail(net::ErrEOF());
    if (ended_) co_return Fail(Op("read", err_ ? err_ : net::ErrClosed()));
    if (local_closed_) co_return Fail(Op("read", net::ErrClosed()));
    if (rd_.Expired()) co_return Fail(Op("read", net::ErrDeadlineExceeded()));
    auto why = co_await read_ev_.Wait(&rd_);
    if (why == net::OpDeadline::Reason::kDeadline)
      co_return Fail(Op("read", net::ErrDeadlineExceeded()));
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(Op("read", net::ErrCanceled()));
  }
}

// Returns once all bytes are queued, not once they are acknowledged. On an error part of b may
// already have been queued, and the count is not reported.
Task<Result<size_t>> UDPSession::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < b.size()) {
    if (ended_ || local_closed_) co_return Fail(Op("write", err_ ? err_ : net::ErrClosed()));
    if (wr_.Expired()) co_return Fail(Op("write", net::ErrDeadlineExceeded()));
    if (queue_.size() >= kUDPWindow) {
      auto why = co_await write_ev_.Wait(&wr_);
      if (why == net::OpDeadline::Reason::kDeadline)
        co_return Fail(Op("write", net::ErrDeadlineExceeded()));
      if (why == net::OpDeadline::Reason::kCanceled)
        co_return Fail(Op("write", net::ErrCanceled()));
      // A wake-up does not promise room, because the session may have ended or another writer may
      // have filled the queue, so all conditions are checked again.
      continue;
    }
    while (done < b.size() && queue_.size() < kUDPWindow) {
      const size_t n = std::min(kUDPMaxPayload, b.size() - done);
      queue_.emplace_back(b.begin() + long(done), b.begin() + long(done + n));
      done += n;
    }
    Pump();
  }
  co_return done;
}

Status UDPSession::Close() {
  // The state changes on the session's executor, so the caller may be on another thread, and Close
  // can return before the session has closed.
  asio::dispatch(ex_, [self = shared_from_this()] {
    if (self->ended_ || self->local_closed_) return;
    self->local_closed_ = true;
    self->closed_at_ = self->clock_->Now();
    self->ready_.clear();
    self->out_of_order_.clear();
    self->read_ev_.Notify();
    self->write_ev_.Notify();
    if (!self->opened_ || (self->is_client_ ? false : !self->replied_)) {
      // Nothing was said on the session yet: it ends here.
      self->End(net::ErrClosed());
      return;
    }
    // Queued data is still sent. With nothing outstanding the close request goes out now,
    // otherwise OnAck reaches Pump again after the last acknowledgement.
    self->Pump();
    self->MaybeFinish();
  });
  return Ok();
}

Status UDPSession::SetReadDeadline(net::TimePoint t) {
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->rd_.Set(t); });
  return Ok();
}

Status UDPSession::SetWriteDeadline(net::TimePoint t) {
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->wr_.Set(t); });
  return Ok();
}

// --- client ---

namespace {

// Takes its own copy of the cipher, because opening a datagram overwrites the nonce.
Task<void> ClientReadLoop(net::PacketConnPtr pc, std::weak_ptr<UDPSession> weak, Cipher c,
                          uint32_t sid) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    // Locked only after the wait, so a pending receive does not keep the session alive.
    auto s = weak.lock();
    if (!s || s->Ended()) co_return;
    if (!r) {
      s->End(r.error());
      co_return;
    }
    auto seg = OpenDatagram(c, std::span<const uint8_t>(buf.data(), r->n));
    // A datagram that does not open or belongs to another session is skipped, so stray traffic
    // cannot end this one.
    if (!seg || seg->meta.session_id != sid) continue;
    s->OnSegment(seg->meta, seg->payload);
  }
}

}  // namespace

// Takes over the socket: it is closed here on failure and by on_end_ later. The returned session
// has sent nothing yet; Open must follow.
Result<UDPSessionPtr> NewClientUDPSession(net::PacketConnPtr pc, net::NetAddrPtr server,
                                          clock::ClockPtr clock, std::string_view username,
                                          std::string_view password, int64_t unix_seconds) {
  const Key key = DeriveKey(HashedPassword(username, password), unix_seconds);
  // The starting nonce is a placeholder, since SealDatagram and OpenDatagram set one for every
  // datagram.
  auto cipher = Cipher::New(key, Nonce{});
  if (!cipher) {
    (void)pc->Close();
    return Fail(cipher.error());
  }
  uint32_t sid = 0;
  while (sid == 0) RAND_bytes(reinterpret_cast<uint8_t*>(&sid), sizeof sid);
  auto writer = std::make_shared<DatagramWriter>(pc);
  UDPSession::Params p;
  p.ex = pc->GetExecutor();
  p.clock = std::move(clock);
  p.is_client = true;
  p.session_id = sid;
  p.key = key;
  p.cipher = *cipher;
  p.hint_user = std::string(username);
  p.send = [writer, server](std::vector<uint8_t> d) { writer->Send(std::move(d), server); };
  p.local = pc->LocalAddr();
  p.remote = server;
  p.on_end = [pc] { (void)pc->Close(); };
  auto s = std::make_shared<UDPSession>(std::move(p));
  runtime::Spawn(pc->GetExecutor(), ClientReadLoop(pc, s, *cipher, sid), "mieru udp read");
  return s;
}

Task<Result<UDPSessionPtr>> DialUDP(net::PacketConnPtr pc, net::NetAddrPtr server,
                                    clock::ClockPtr clock, std::string_view username,
                                    std::string_view password, uint8_t command,
                                    const netip::SocksAddr& target, int64_t unix_seconds) {
  auto s = NewClientUDPSession(std::move(pc), std::move(server), std::move(clock), username,
                               password, unix_seconds);
  if (!s) co_return Fail(s.error());
  std::vector<uint8_t> request = EncodeRequest(command, target);
  if (auto st = co_await (*s)->Open(std::move(request)); !st) {
    (*s)->End(st.error());
    co_return Fail(st.error());
  }
  co_return *s;
}

// --- server ---

std::shared_ptr<UDPServer> UDPServer::Start(net::PacketConnPtr pc, clock::ClockPtr clock,
                                            std::shared_ptr<const ServerOptions> opts,
                                            OnRequest on_request) {
  auto s = std::shared_ptr<UDPServer>(new UDPServer());
  s->pc_ = pc;
  s->writer_ = std::make_shared<DatagramWriter>(pc);
  s->clock_ = clock::Require(std::move(clock), "mieru udp server");
  s->opts_ = std::move(opts);
  s->on_request_ = std::move(on_request);
  runtime::Spawn(pc->GetExecutor(), [s] { return s->ReadLoop(); }, "mieru udp server");
  return s;
}

void UDPServer::Close() {
  asio::dispatch(pc_->GetExecutor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    (void)self->pc_->Close();
    // End runs on_end_, which erases from sessions_. Collecting the sessions and clearing the
    // table first keeps that from happening during the iteration.
    std::vector<UDPSessionPtr> all;
    for (auto& [addr, m] : self->sessions_)
      for (auto& [sid, e] : m) all.push_back(e.session);
    self->sessions_.clear();
    for (auto& s : all) s->End(net::ErrClosed());
  });
}

Task<void> UDPServer::ReadLoop() {
  std::weak_ptr<UDPServer> weak = weak_from_this();
  auto pc = pc_;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    if (!r) {
      if (Is(r.error(), net::ErrClosed())) co_return;
      // Errors other than a closed socket are passed over, so one failed receive does not stop the
      // service for all peers.
      continue;
    }
    if (!r->addr) continue;
    self->OnDatagram(std::span<const uint8_t>(buf.data(), r->n), r->addr);
  }
}

// Caches ciphers by user and slot, because deriving a key runs PBKDF2 and would be costly for
// every datagram. A miss also evicts old slots: at slot 100 only 98 to 102 stay. The pointer is
// therefore good only until a later call evicts its entry.
Cipher* UDPServer::CipherFor(size_t user, int64_t slot_time) {
  const int64_t slot = Slot(slot_time);
  auto it = ciphers_.find({user, slot});
  if (it != ciphers_.end()) return &it->second;
  // Keep the slots around now only.
  const int64_t now = Slot(UnixSeconds(clock_));
  for (auto i = ciphers_.begin(); i != ciphers_.end();)
    i = (i->first.second < now - 2 || i->first.second > now + 2) ? ciphers_.erase(i) : std::next(i);
  auto c = Cipher::New(DeriveKey(opts_->users[user].hashed_password, slot_time), Nonce{});
  if (!c) return nullptr;
  return &ciphers_.emplace(std::pair{user, slot}, std::move(*c)).first->second;
}

void UDPServer::OnDatagram(std::span<const uint8_t> d, const net::NetAddrPtr& from) {
  auto nonce = DatagramNonce(d);
  if (!nonce) return;
  const std::string addr = from->String();
  // The keys of this peer's sessions first.
  if (auto peer = sessions_.find(addr); peer != sessions_.end()) {
    // Trying session keys first saves a derivation and keeps long sessions working after their
    // slot has left the candidate times. The key only has to open the datagram; OnSegment then
    // looks up the session id, which may be another or a new one.
    for (auto& [sid, e] : peer->second) {
      auto seg = OpenDatagram(e.cipher, d);
      if (!seg) continue;
      // Copied because OnSegment can end the session and erase the entry that e refers to.
      const size_t user = e.user;
      const int64_t slot_time = e.slot_time;
      Cipher c = e.cipher;
      OnSegment(addr, from, *seg, user, slot_time, c);
      return;
    }
  }
  // Users matching the hint come first. The others are tried only when the hint is optional, and
  // each may cost several key derivations.
  std::vector<size_t> order;
  for (size_t i = 0; i < opts_->users.size(); ++i)
    if (MatchesUserHint(*nonce, opts_->users[i].name)) order.push_back(i);
  if (!opts_->user_hint_is_mandatory)
    for (size_t i = 0; i < opts_->users.size(); ++i)
      if (!MatchesUserHint(*nonce, opts_->users[i].name)) order.push_back(i);
  for (size_t u : order) {
    for (int64_t t : CandidateTimes(UnixSeconds(clock_))) {
      Cipher* c = CipherFor(u, t);
      if (!c) return;
      auto seg = OpenDatagram(*c, d);
      if (!seg) continue;
      Cipher copy = *c;
      OnSegment(addr, from, *seg, u, t, copy);
      return;
    }
  }
}

void UDPServer::OnSegment(const std::string& addr, const net::NetAddrPtr& from,
                          const DecodedSegment& seg, size_t user, int64_t slot_time,
                          Cipher& c) {
  const uint32_t sid = seg.meta.session_id;
  if (auto peer = sessions_.find(addr); peer != sessions_.end()) {
    if (auto it = peer->second.find(sid); it != peer->second.end()) {
      // Holds the session across the call, as its end erases the table entry.
      auto s = it->second.session;
      s->OnSegment(seg.meta, seg.payload);
      return;
    }
  }
  if (seg.meta.type == kCloseSessionRequest) {
    // A session that ended here already: its close is answered all the same.
    Metadata m;
    m.type = kCloseSessionResponse;
    m.session_id = sid;
    m.seq = seg.meta.seq;
    m.timestamp = seg.meta.timestamp;
    std::vector<uint8_t> out;
    // Sealed with the key that opened the request and without a user hint. Without this answer the
    // client would repeat its close until it gives up.
    if (SealDatagram(c, {}, m, {}, out)) writer_->Send(std::move(out), from);
    return;
  }
  // Other types for an unknown session are dropped silently; only an open request creates one.
  if (seg.meta.type != kOpenSessionRequest) return;
  auto req = DecodeRequest(seg.payload);
  if (!req) return;
  std::weak_ptr<UDPServer> weak = weak_from_this();
  UDPSession::Params p;
  p.ex = pc_->GetExecutor();
  p.clock = clock_;
  p.is_client = false;
  p.session_id = sid;
  p.key = DeriveKey(opts_->users[user].hashed_password, slot_time);
  // The session keeps the key of the slot the client used, however long it lives.
  p.cipher = c;
  auto writer = writer_;
  auto to = from;
  p.send = [writer, to](std::vector<uint8_t> b) { writer->Send(std::move(b), to); };
  p.local = pc_->LocalAddr();
  p.remote = from;
  // The weak reference avoids a cycle, as the server's table owns the session that holds this
  // callback.
  p.on_end = [weak, addr, sid] {
    auto self = weak.lock();
    if (!self) return;
    auto peer = self->sessions_.find(addr);
    if (peer == self->sessions_.end()) return;
    peer->second.erase(sid);
    if (peer->second.empty()) self->sessions_.erase(peer);
  };
  auto s = std::make_shared<UDPSession>(std::move(p));
  // Entered before on_request_ runs, so that a session ended inside the callback finds its entry
  // to erase and a repeated request reaches this session instead of opening a second.
  sessions_[addr].emplace(sid, Entry{s, c, user, slot_time});
  on_request_(UDPRequest{s, opts_->users[user].name, std::move(*req)});
}

}  // namespace orvane::transport::mieru
