/*
 * Runs a reliable stream over datagrams for the dialling and the listening side. Write cuts bytes
 * into numbered segments in send_window_, Flush sends and resends them on each tick or sooner
 * after WakeFlush, and Input applies what arrives: acknowledgements shrink the window, data
 * reaches read_buf_ in order for Read. Datagrams come in through DialReadLoop or
 * Listener::OnReceive and leave through a Sender queue. Connection state belongs to the executor
 * ex_; Close and the deadline setters look at atomic copies and dispatch the change there. Closing
 * moves through timed states until Terminate runs the closer once.
 */
#include "transport/mkcp/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <cstring>

#include "common/runtime/runtime.h"

namespace orvane::transport::mkcp {

namespace asio = boost::asio;

namespace {

// These limits are in milliseconds and are compared with differences of Now().
constexpr uint32_t kSilenceLimit = 30000;
constexpr uint32_t kPingInterval = 3000;
constexpr uint32_t kClosingLimit = 15000;
constexpr uint32_t kPeerTerminatingLimit = 4000;
constexpr uint32_t kTerminatingLimit = 8000;

// Orders numbers across the 32-bit wrap: for a = 0xffffffff and b = 0 the difference is -1, so a
// comes first. It holds while the two are less than 2^31 apart.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The datagram output of one packet socket: a bounded queue written out by one task.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  static constexpr size_t kMaxQueue = 4096;
  Sender(net::PacketConnPtr pc, net::NetAddrPtr to) : pc_(std::move(pc)), to_(std::move(to)) {}
  // Copies the datagram, since the write happens later. When the queue is full the datagram is
  // dropped without a word, and running_ keeps a second drain task from starting and reordering
  // the output.
  void Send(std::span<const uint8_t> d) {
    if (q_.size() >= kMaxQueue) return;
    q_.emplace_back(d.begin(), d.end());
    if (running_) return;
    running_ = true;
    runtime::Spawn(pc_->GetExecutor(), [self = shared_from_this()] { return self->Drain(); },
                   "mkcp-tx");
  }

 private:
  Task<void> Drain() {
    while (!q_.empty()) {
      auto d = std::move(q_.front());
      q_.pop_front();
      // A failed write is not retried: retransmission covers the lost segment.
      (void)co_await pc_->WriteTo(d, *to_);
    }
    // No suspension lies between the empty check and this line, so a Send on the same executor
    // either is seen by the loop or starts a new task.
    running_ = false;
  }
  net::PacketConnPtr pc_;
  net::NetAddrPtr to_;
  std::deque<std::vector<uint8_t>> q_;
  bool running_ = false;
};

std::unique_ptr<PacketWriter> WriterTo(SecurityPtr sec, const Config& cfg,
                                       std::shared_ptr<Sender> s) {
  // The callback reports success even when Sender drops the datagram; the resend timers make up
  // for it.
  return std::make_unique<PacketWriter>(std::move(sec), PacketHeaderOf(cfg),
                                        [s](std::span<const uint8_t> d) {
                                          s->Send(d);
                                          return Ok();
                                        });
}

}  // namespace

Conn::Conn(net::Executor ex, clock::ClockPtr clock, net::NetAddrPtr local, net::NetAddrPtr remote,
           uint16_t conv, std::function<void()> closer, Config cfg,
           std::unique_ptr<PacketWriter> writer)
    : ex_(std::move(ex)),
      clock_(std::move(clock)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      conv_(conv),
      closer_(std::move(closer)),
      cfg_(std::move(cfg)),
      writer_(std::move(writer)),
      created_(clock_->Now()),
      min_rtt_(cfg_.tti()),
      control_window_(cfg_.sendingInFlightSize()),
      read_ev_(ex_),
      write_ev_(ex_),
      rd_(ex_, clock_),
      wr_(ex_, clock_),
      tick_(clock_->NewTimer(ex_)) {
  // Signed arithmetic keeps a small MTU from wrapping to a huge size; whatever the result, a
  // segment's payload limit is at least 576 bytes.
  int64_t mss = static_cast<int64_t>(cfg_.mtu()) - static_cast<int64_t>(writer_->Overhead()) - 18;
  mss_ = static_cast<size_t>(std::max<int64_t>(mss, 576));
}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::New(net::Executor ex, clock::ClockPtr clock, net::NetAddrPtr local,
                                net::NetAddrPtr remote, uint16_t conv,
                                std::function<void()> closer, Config cfg,
                                std::unique_ptr<PacketWriter> writer) {
  std::shared_ptr<Conn> c(new Conn(std::move(ex), clock::Require(clock, "mkcp connection"),
                                   std::move(local), std::move(remote), conv, std::move(closer),
                                   std::move(cfg), std::move(writer)));
  // The flush task holds a strong reference, so the connection lives until it is terminated even
  // if the caller drops its pointer.
  runtime::Spawn(c->ex_, [c] { return c->FlushLoop(); }, "mkcp-flush");
  return c;
}

// Milliseconds since creation. The value wraps after about 49 days, which is why times are mostly
// compared by unsigned difference.
uint32_t Conn::Now() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - created_).count());
}

// Each real change restarts state_begin_, from which Flush measures the closing limits. Closing
// keeps the send window so that queued data can still be delivered; the later states and a close
// by the peer discard it.
void Conn::SetState(ConnState s) {
  if (s == state_) return;
  state_ = s;
  shared_state_.store(s, std::memory_order_release);
  state_begin_ = Now();
  switch (s) {
    case stateClosing:
      read_ev_.Notify();
      write_ev_.Notify();
      break;
    case statePeerClosing:
      send_window_.clear();
      write_ev_.Notify();
      break;
    case stateTerminating:
    case statePeerTerminating:
    case stateTerminated:
      send_window_.clear();
      read_ev_.Notify();
      write_ev_.Notify();
      break;
    default:
      break;
  }
}

// The close flag moves an open connection to peer closing; if this side is closing already, both
// have finished and termination starts. Repeated flags change nothing further.
void Conn::HandleOption(uint8_t option) {
  if (!(option & optionClose)) return;
  if (state_ == stateOpen) SetState(statePeerClosing);
  else if (state_ == stateClosing) SetState(stateTerminating);
}

void Conn::RecomputeFirstUnacked() {
  // With nothing outstanding, the first unacknowledged number is the next one to be assigned. A
  // change is flagged so that SendDue tells the peer even when there is no data to carry it.
  uint32_t f = send_window_.empty() ? send_next_ : send_window_.front().number;
  if (f != first_unacked_) {
    first_unacked_ = f;
    first_unacked_updated_ = true;
  }
}

// Removes one acknowledged segment and reports when its latest copy was sent. Returns false for a
// number outside the outstanding range or already removed, so a repeated acknowledgement counts
// once.
bool Conn::ProcessAck(uint32_t number, uint32_t* sent_at) {
  if (Before(number, first_unacked_) || !Before(number, send_next_)) return false;
  if (send_window_.empty()) return false;
  // The window is in number order from its front: a binary search by the distance from there.
  const uint32_t base = send_window_.front().number;
  auto it = std::lower_bound(
      send_window_.begin(), send_window_.end(), number - base,
      [base](const DataSegment& s, uint32_t offset) { return s.number - base < offset; });
  if (it == send_window_.end() || it->number != number) return false;
  if (total_in_flight_ > 0) --total_in_flight_;
  *sent_at = it->timestamp;
  send_window_.erase(it);
  RecomputeFirstUnacked();
  write_ev_.Notify();
  return true;
}

// The peer has everything below next, so those segments go at once, without needing their numbers
// listed.
void Conn::ProcessReceivingNext(uint32_t next) {
  size_t before = send_window_.size();
  std::erase_if(send_window_, [next](const DataSegment& s) { return s.number < next; });
  RecomputeFirstUnacked();
  if (send_window_.size() != before) write_ev_.Notify();
}

// Brings forward the resend of segments that a later one has overtaken. With rto_ at 300, each
// such acknowledgement takes 100 ms off their timeouts.
void Conn::HandleFastAck(uint32_t max_ack, uint32_t max_sent_at) {
  uint32_t d = rto_ / 3;
  if (d == 0) return;
  for (auto& s : send_window_) {
    if (s.number == max_ack || Before(max_ack, s.number)) break;
    // Only a segment whose latest copy left no later than the acknowledged one has been
    // overtaken; a copy resent since is still on its way and is not hurried out again.
    if (Before(max_sent_at, s.timestamp)) continue;
    // The timeout is an absolute unsigned time, so the comparison keeps the subtraction from going
    // below zero.
    if (s.transmit > 0 && s.timeout > d) s.timeout -= d;
  }
}

// The peer's sendingNext is its first unacknowledged number: it has seen the acknowledgements
// below that, and they need no more repeating.
void Conn::TrimAckList(uint32_t sending_next) {
  size_t before = ack_list_.size();
  std::erase_if(ack_list_, [sending_next](const AckItem& a) { return a.number < sending_next; });
  if (ack_list_.size() != before) ack_dirty_ = true;
}

void Conn::UpdateRtt(uint32_t rtt, uint32_t now) {
  if (static_cast<int32_t>(rtt) < 0) return;
  // A sample from a far-off echoed timestamp would wrap the estimator's sums.
  rtt = std::min<uint32_t>(rtt, 60000);
  // The first sample sets the estimate directly. After that, with srtt_ 100, rtt_var_ 50 and a
  // sample of 140, the variance becomes (150 + 40) / 4 = 47 and the mean (700 + 140) / 8 = 105.
  if (srtt_ == 0) {
    srtt_ = rtt;
    rtt_var_ = rtt / 2;
  } else {
    uint32_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    rtt_var_ = (3 * rtt_var_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
    if (srtt_ < min_rtt_) srtt_ = min_rtt_;
  }
  // Continuing that example with a 50 ms tick: 105 + 188 = 293, and a quarter more gives 366. The
  // bound of 10000 is applied before the extra quarter, so the timeout can reach 12500.
  uint32_t rto = std::min<uint32_t>(srtt_ + std::max(min_rtt_, 4 * rtt_var_), 10000);
  rto_ = rto * 5 / 4;
  rto_updated_ = now;
}

// Takes a loss percentage. From a window of 194, a rate of 20 gives 145 and a rate of 0 gives 242;
// rates from 6 to 14 leave it alone. The bounds are 16 and twice the configured flight size.
void Conn::OnPacketLoss(uint32_t rate) {
  if (rate >= 15) {
    control_window_ = control_window_ * 3 / 4;
  } else if (rate <= 5) {
    control_window_ += control_window_ / 4;
  }
  control_window_ = std::max<uint32_t>(control_window_, 16);
  control_window_ = std::min<uint32_t>(control_window_, 2 * cfg_.sendingInFlightSize());
}

// Applies the segments of one datagram in order. Flushing and termination are only noted in the
// loop and done after it, so the closer runs once no segment is left to handle.
void Conn::Input(std::vector<Segment> segs) {
  if (segs.empty() || state_ == stateTerminated) return;
  uint32_t now = Now();
  last_incoming_ = now;
  bool flush = false, terminate = false;
  for (auto& seg : segs) {
    // A segment of another conversation ends the processing of the whole datagram.
    if (Conversation(seg) != conv_) break;
    if (auto* a = std::get_if<AckSegment>(&seg)) {
      HandleOption(a->option);
      if (a->receivingWindow > remote_recv_win_) remote_recv_win_ = a->receivingWindow;
      ProcessReceivingNext(a->receivingNext);
      if (!a->numberList.empty()) {
        uint32_t max_ack = 0, max_sent_at = 0;
        bool max_removed = false;
        for (uint32_t n : a->numberList) {
          uint32_t sent_at = 0;
          bool removed = ProcessAck(n, &sent_at);
          if (n > max_ack) {
            max_ack = n;
            max_removed = removed;
            max_sent_at = sent_at;
          }
        }
        // Only a largest number that was still outstanding gives a round-trip sample, so a
        // repeated acknowledgement can't distort the estimate.
        if (max_removed) {
          HandleFastAck(max_ack, max_sent_at);
          // The unsigned difference also rejects an echoed time ahead of now, which wraps to a
          // huge value.
          if (now - a->timestamp < 10000) UpdateRtt(now - a->timestamp, now);
        }
        flush = true;
      }
    } else if (auto* c = std::get_if<CmdOnlySegment>(&seg)) {
      HandleOption(c->option);
      if (c->cmd == commandTerminate) {
        if (state_ == stateOpen || state_ == statePeerClosing) {
          SetState(statePeerTerminating);
        } else if (state_ == stateClosing) {
          SetState(stateTerminating);
        } else if (state_ == stateTerminating) {
          terminate = true;
        }
      }
      ProcessReceivingNext(c->receivingNext);
      TrimAckList(c->sendingNext);
      // The peer's timeout is adopted only when this side has had no update of its own for three
      // seconds.
      if (c->peerRTO != 0 && now - rto_updated_ >= 3000) {
        rto_ = c->peerRTO;
        rto_updated_ = now;
      }
      if (c->option == optionClose || c->cmd == commandTerminate) {
        read_ev_.Notify();
        write_ev_.Notify();
      }
    } else {
      auto& d = std::get<DataSegment>(seg);
      HandleOption(d.option);
      TrimAckList(d.sendingNext);
      // With recv_next_ at 10, number 9 wraps to 0xffffffff and is refused, as is anything past
      // the window. Numbers inside it are listed again on a repeat, in case the earlier
      // acknowledgement was lost.
      if (d.number - recv_next_ < cfg_.receivingInFlightSize()) {
        ack_list_.push_back({d.number, d.timestamp, 0});
        ack_dirty_ = true;
        // A duplicate leaves the copy already cached in place.
        recv_cache_.try_emplace(d.number, std::move(d));
      }
      bool delivered = false;
      // Moves the unbroken run on to the reader. If 12 waits while 10 and 11 are missing, the
      // arrival of 10 delivers only 10, and 11 then releases both 11 and 12.
      for (auto it = recv_cache_.find(recv_next_); it != recv_cache_.end();
           it = recv_cache_.find(recv_next_)) {
        read_buf_.insert(read_buf_.end(), it->second.payload.begin(), it->second.payload.end());
        recv_cache_.erase(it);
        ++recv_next_;
        delivered = true;
      }
      if (delivered) read_ev_.Notify();
      flush = true;
    }
  }
  if (flush) WakeFlush();
  if (terminate) Terminate();
}

AckSegment Conn::NewAckSegment() const {
  AckSegment a;
  a.conv = conv_;
  a.receivingNext = recv_next_;
  // The first number beyond what Input accepts; it must agree with the range check there, or the
  // peer would send segments that are dropped.
  a.receivingWindow = recv_next_ + cfg_.receivingInFlightSize();
  a.option = state_ == stateClosing ? optionClose : 0;
  return a;
}

CmdOnlySegment Conn::PingSegment(uint8_t cmd) const {
  CmdOnlySegment c;
  c.conv = conv_;
  c.cmd = cmd;
  c.option = state_ == stateClosing ? optionClose : 0;
  // Tells the peer which acknowledgements it can stop repeating; see TrimAckList.
  c.sendingNext = first_unacked_;
  c.receivingNext = recv_next_;
  c.peerRTO = rto_;
  return c;
}

// Builds acknowledgements of up to 128 numbers each. Items stay in ack_list_ after being sent and
// come due again after half the resend timeout, at least 20 ms, until TrimAckList removes them.
std::vector<Segment> Conn::FlushAcks(uint32_t now) {
  std::vector<Segment> out;
  if (ack_list_.empty()) return out;
  AckSegment cur = NewAckSegment();
  std::vector<uint32_t> remembered;
  for (auto& item : ack_list_) {
    if (item.next_flush > now) {
      if (remembered.size() < 128) remembered.push_back(item.number);
      continue;
    }
    cur.numberList.push_back(item.number);
    // Keeps the newest timestamp of the batch, wrap included; the peer subtracts it from its clock
    // to measure the round trip.
    if (item.timestamp - cur.timestamp < 0x7fffffffu) cur.timestamp = item.timestamp;
    item.next_flush = now + std::max<uint32_t>(rto_ / 2, 20);
    if (cur.numberList.size() == 128) {
      out.emplace_back(std::move(cur));
      cur = NewAckSegment();
      ack_dirty_ = false;
    }
  }
  // A dirty list forces out a segment even with no number due, so that a new receivingNext reaches
  // the peer.
  if (!ack_dirty_ && cur.numberList.empty()) return out;
  // Numbers not yet due fill the spare room as a cheap repeat, without moving their next_flush.
  for (uint32_t n : remembered) {
    if (cur.numberList.size() >= 128) break;
    cur.numberList.push_back(n);
  }
  out.emplace_back(std::move(cur));
  ack_dirty_ = false;
  return out;
}

// Emits new segments and those whose timeout has passed. With an empty window it returns instead a
// ping, when the first unacknowledged number has moved, so that the peer can trim its list.
std::optional<CmdOnlySegment> Conn::SendDue(uint32_t now,
                                            const std::function<void(const DataSegment&)>& emit) {
  if (send_window_.empty()) {
    if (!first_unacked_updated_) return std::nullopt;
    first_unacked_updated_ = false;
    last_ping_ = now;
    return PingSegment(commandPing);
  }
  uint32_t window = std::min(cfg_.sendingInFlightSize(), remote_recv_win_ - first_unacked_);
  if (cfg_.Congestion) window = std::min(window, control_window_);
  size_t limit = 20 * static_cast<size_t>(window), sent = 0;
  uint32_t lost = 0;
  for (auto& s : send_window_) {
    if (sent >= limit) break;
    // A first transmission at or beyond the window the peer announced would be dropped there
    // unacknowledged and wait a whole timeout for its resend, holding up delivery once the
    // window does open; it waits here instead and leaves with the acknowledgement that opens
    // the window. The window is in number order, so every later segment is beyond it too.
    if (s.transmit == 0 && !Before(s.number, remote_recv_win_)) break;
    // A timeout still ahead wraps to a large difference: at now = 1000, a timeout of 1200 is
    // skipped and one of 900 is due.
    if (now - s.timeout >= 0x7fffffffu) continue;
    if (s.transmit == 0) {
      ++total_in_flight_;
    } else {
      ++lost;
    }
    s.conv = conv_;
    // Every copy gets a fresh timestamp, so the echo measures that copy, and HandleFastAck can
    // tell whether it was really overtaken.
    s.timestamp = now;
    s.sendingNext = first_unacked_;
    s.option = state_ == stateClosing ? optionClose : 0;
    ++s.transmit;
    s.timeout = now + std::max(rto_, cfg_.tti());
    emit(s);
    ++sent;
  }
  if (cfg_.Congestion && sent > 0 && total_in_flight_ > 0) {
    // Resends in this pass as a percentage of the segments in flight: 3 of 40 gives 7.
    OnPacketLoss(lost * 100 / total_in_flight_);
  }
  first_unacked_updated_ = false;
  return std::nullopt;
}

void Conn::WriteSegments(const std::vector<Segment>& segs) {
  for (const auto& s : segs) (void)writer_->WriteSegment(s);
}

// Cancelling the tick makes FlushLoop run early. The flag merges further requests until that flush
// begins.
void Conn::WakeFlush() {
  if (flush_pending_) return;
  flush_pending_ = true;
  tick_->Cancel();
}

void Conn::Flush() {
  if (state_ == stateTerminated) return;
  uint32_t now = Now();
  if (state_ == stateOpen && now - last_incoming_ >= kSilenceLimit) SetState(stateClosing);
  // An empty window means that the peer has acknowledged all queued data, so the end can be
  // announced.
  if (state_ == stateClosing && send_window_.empty()) SetState(stateTerminating);
  if (state_ == stateTerminating) {
    auto cmd = PingSegment(commandTerminate);
    last_ping_ = now;
    bool end = now - state_begin_ > kTerminatingLimit;
    // The terminate command is repeated on each flush and written before Terminate, so a last copy
    // still leaves when the time limit is reached.
    WriteSegments({Segment(cmd)});
    if (end) Terminate();
    return;
  }
  // Changing state restarts the clock, so the terminating limit is counted in full from here; the
  // command itself goes out from the next flush on.
  if (state_ == statePeerTerminating && now - state_begin_ > kPeerTerminatingLimit) {
    SetState(stateTerminating);
  }
  if (state_ == stateClosing && now - state_begin_ > kClosingLimit) SetState(stateTerminating);
  // Acknowledgements, then data, then pings. Data segments are written from the window as
  // they are, not copied first.
  WriteSegments(FlushAcks(now));
  std::vector<Segment> pings;
  if (auto p = SendDue(now, [this](const DataSegment& s) { (void)writer_->WriteData(s); })) {
    pings.emplace_back(*p);
  }
  if (now - last_ping_ >= kPingInterval) {
    pings.emplace_back(PingSegment(commandPing));
    last_ping_ = now;
  }
  WriteSegments(pings);
}

Task<void> Conn::FlushLoop() {
  auto self = shared_from_this();
  auto next = clock_->Now();
  while (state_ != stateTerminated) {
    next += std::chrono::milliseconds(cfg_.tti());
    auto st = co_await tick_->Wait(next);
    if (state_ == stateTerminated) break;
    if (!st) {
      // A flush wake-up: the tick grid stays where it was.
      next -= std::chrono::milliseconds(cfg_.tti());
    } else if (clock_->Now() - next > std::chrono::seconds(1)) {
      // After a delay of more than a second the grid restarts from now, rather than catching up
      // with a burst of missed ticks.
      next = clock_->Now();
    }
    // Cleared before the flush, so that a request made from here on can cancel the next wait.
    flush_pending_ = false;
    Flush();
  }
}

void Conn::Terminate() {
  // The exchange lets only the first call through, so the closer can't run twice.
  if (terminated_.exchange(true)) return;
  SetState(stateTerminated);
  tick_->Cancel();
  if (closer_) {
    // The closer is moved out first, which releases whatever it captured as soon as the call is
    // done.
    auto c = std::move(closer_);
    closer_ = nullptr;
    c();
  }
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    // Buffered bytes are handed out before the state is looked at, so data that arrived ahead of
    // the close can still be read. The offset avoids shifting the buffer on each short read.
    if (read_off_ < read_buf_.size()) {
      size_t n = std::min(b.size(), read_buf_.size() - read_off_);
      std::memcpy(b.data(), read_buf_.data() + read_off_, n);
      read_off_ += n;
      if (read_off_ == read_buf_.size()) {
        read_buf_.clear();
        read_off_ = 0;
      }
      WakeFlush();
      co_return n;
    }
    if (state_ == stateClosing || state_ == stateTerminating || state_ == stateTerminated) {
      co_return Fail(net::ErrEOF());
    }
    if (rd_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    auto why = co_await read_ev_.Wait(&rd_);
    if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

// Returns once all bytes are queued, not when they are delivered. With a segment size of 1000,
// 2500 bytes become segments of 1000, 1000 and 500.
Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < b.size()) {
    if (state_ != stateOpen) co_return Fail(net::ErrClosedPipe());
    // With the default settings the limit is 2097152 / 1350 = 1553 segments; a writer beyond it
    // waits until acknowledgements make room, then checks the state again.
    if (send_window_.size() > cfg_.sendingBufferSize()) {
      if (wr_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
      auto why = co_await write_ev_.Wait(&wr_);
      if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
      if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
      continue;
    }
    size_t n = std::min(mss_, b.size() - done);
    DataSegment s;
    s.conv = conv_;
    s.number = send_next_++;
    s.payload.assign(b.begin() + static_cast<ptrdiff_t>(done),
                     b.begin() + static_cast<ptrdiff_t>(done + n));
    send_window_.push_back(std::move(s));
    answered_.store(true, std::memory_order_release);
    if (send_window_.size() == 1) RecomputeFirstUnacked();
    done += n;
    write_ev_.Notify();
    WakeFlush();
  }
  co_return done;
}

// Callable from any thread: it reads only the atomic copies; the change itself runs on ex_.
Status Conn::Close() {
  const ConnState seen = State();
  if (seen == stateClosing || seen == stateTerminating || seen == stateTerminated) {
    return Fail(net::ErrClosed());
  }
  // The state changes only when the dispatched step runs, so this flag makes a second Close in the
  // meantime fail.
  if (close_taken_.exchange(true, std::memory_order_acq_rel)) return Fail(net::ErrClosed());
  asio::dispatch(ex_, [self = shared_from_this()] {
    switch (self->state_) {
      case stateOpen: self->SetState(stateClosing); break;
      case statePeerClosing: self->SetState(stateTerminating); break;
      // The peer has already asked to terminate, so there is nothing left to flush or announce.
      case statePeerTerminating: self->Terminate(); return;
      default: return;
    }
    self->WakeFlush();
  });
  return Ok();
}

// Deadlines are refused from the moment Close is taken, even before the state has changed.
bool Conn::OpenForDeadlines() const {
  return State() == stateOpen && !close_taken_.load(std::memory_order_acquire);
}

Status Conn::SetReadDeadline(net::TimePoint t) {
  if (!OpenForDeadlines()) return Fail(net::ErrClosed());
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->rd_.Set(t); });
  return Ok();
}

Status Conn::SetWriteDeadline(net::TimePoint t) {
  if (!OpenForDeadlines()) return Fail(net::ErrClosed());
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->wr_.Set(t); });
  return Ok();
}

namespace {

std::atomic<uint32_t>& ConvCounter() {
  // Starts at a random 16-bit value, so that conversation numbers don't begin at the same point in
  // each process.
  static std::atomic<uint32_t> c = [] {
    uint16_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    return uint32_t{r};
  }();
  return c;
}

Task<void> DialReadLoop(net::PacketConnPtr pc, std::weak_ptr<Conn> weak, PacketReader reader) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return;
    // The strong reference lasts for one datagram only, so this loop doesn't keep the connection
    // alive between reads.
    auto c = weak.lock();
    if (!c) co_return;
    c->Input(reader.Read(std::span(buf.data(), r->n)));
  }
}

}  // namespace

// Returns without waiting for the peer: there is no handshake, and the first datagram leaves with
// a later flush.
Result<ConnPtr> Dial(net::PacketConnPtr pc, net::NetAddrPtr remote, Config cfg,
                     clock::ClockPtr clock) {
  auto sec = SecurityOf(cfg);
  if (!sec) return Fail(sec.error());
  // Only the low 16 bits are kept, so 65535 is followed by 0.
  uint16_t conv = static_cast<uint16_t>(ConvCounter().fetch_add(1) + 1);
  auto sender = std::make_shared<Sender>(pc, remote);
  auto c = Conn::New(pc->GetExecutor(), std::move(clock), pc->LocalAddr(), remote, conv,
                     [pc] { (void)pc->Close(); }, cfg, WriterTo(*sec, cfg, sender));
  PacketReader reader(*sec, PacketHeaderOf(cfg)->Size());
  runtime::Spawn(pc->GetExecutor(), [pc, w = std::weak_ptr<Conn>(c), reader] {
    return DialReadLoop(pc, w, reader);
  }, "mkcp-dial-read");
  return c;
}

// Members are initialised in the order of their declaration: ex_ has to be read before pc is moved
// away, and cfg_ filled before reader_ uses it.
Listener::Listener(net::PacketConnPtr pc, Config cfg, clock::ClockPtr clock, SecurityPtr sec,
                   PeerKey key)
    : ex_(pc->GetExecutor()),
      pc_(std::move(pc)),
      cfg_(std::move(cfg)),
      clock_(std::move(clock)),
      sec_(sec),
      peer_key_(std::move(key)),
      reader_(sec, PacketHeaderOf(cfg_)->Size()),
      accept_ev_(ex_) {}

Result<ListenerPtr> Listener::Listen(net::PacketConnPtr pc, Config cfg, clock::ClockPtr clock,
                                     PeerKey key) {
  auto sec = SecurityOf(cfg);
  if (!sec) return Fail(sec.error());
  ListenerPtr l(new Listener(std::move(pc), std::move(cfg),
                             clock::Require(clock, "mkcp listener"), *sec, std::move(key)));
  runtime::Spawn(l->ex_, [l] { return l->ReadLoop(); }, "mkcp-listen");
  return l;
}

// Run before a new session is added. It ends the oldest sessions that have sent no data once too
// many are waiting, then the oldest ones not yet accepted. Only the front of unanswered_ is
// pruned, so answered sessions further back still count.
void Listener::MakeRoom() {
  auto gone = [](const std::weak_ptr<Conn>& w) {
    auto c = w.lock();
    return !c || c->Answered() || c->State() == stateTerminated;
  };
  while (!unanswered_.empty() && gone(unanswered_.front())) unanswered_.pop_front();
  while (unanswered_.size() >= kMaxUnanswered) {
    auto c = unanswered_.front().lock();
    unanswered_.pop_front();
    if (c && !c->Answered()) c->Terminate();
    while (!unanswered_.empty() && gone(unanswered_.front())) unanswered_.pop_front();
  }
  while (accept_.size() >= kMaxQueued) {
    accept_.front()->Terminate();
    accept_.pop_front();
  }
}

void Listener::OnReceive(std::span<uint8_t> d, const net::NetAddrPtr& from) {
  auto segs = reader_.Read(d);
  if (segs.empty() || closed_) return;
  // A session is identified by its peer and conversation number together, so two peers may use the
  // same number. A supplied peer_key_ decides what counts as the same peer.
  std::pair<std::string, uint16_t> key{peer_key_ ? peer_key_(*from) : from->String(),
                                       Conversation(segs.front())};
  ConnPtr c;
  if (auto it = sessions_.find(key); it != sessions_.end()) c = it->second.lock();
  if (!c) {
    // A late terminate for a forgotten session must not create a new one.
    if (CommandOf(segs.front()) == commandTerminate) return;
    MakeRoom();
    auto sender = std::make_shared<Sender>(pc_, from);
    std::weak_ptr<Listener> weak = weak_from_this();
    c = Conn::New(ex_, clock_, pc_->LocalAddr(), from, key.second,
                  [weak, key] {
                    // The closer only forgets the session, because the socket is shared with the
                    // others. The weak pointer keeps sessions from holding the listener alive.
                    if (auto l = weak.lock()) l->sessions_.erase(key);
                  },
                  cfg_, WriterTo(sec_, cfg_, sender));
    sessions_[key] = c;
    unanswered_.push_back(c);
    accept_.push_back(c);
    accept_ev_.Notify();
  }
  c->Input(std::move(segs));
}

Task<void> Listener::ReadLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536);
  while (!closed_) {
    auto r = co_await pc_->ReadFrom(buf);
    // A failed read closes the listener and with it all its sessions, since they have no other
    // input.
    if (!r) {
      (void)Close();
      break;
    }
    OnReceive(std::span(buf.data(), r->n), r->addr);
  }
}

// Hands out sessions oldest first; the loop checks again after each wake-up, as another caller may
// have taken the session.
Task<Result<ConnPtr>> Listener::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!accept_.empty()) {
      auto c = std::move(accept_.front());
      accept_.pop_front();
      co_return c;
    }
    if (closed_) co_return Fail(net::ErrClosed());
    auto why = co_await accept_ev_.Wait();
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

// Closing again is not an error. The sessions end too, accepted ones included.
Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  asio::dispatch(ex_, [self = shared_from_this()] {
    (void)self->pc_->Close();
    // Each Terminate runs a closer that erases from sessions_, so the loop below goes over a map
    // moved out of its reach.
    auto sessions = std::move(self->sessions_);
    self->sessions_.clear();
    self->accept_.clear();
    self->unanswered_.clear();
    self->accept_ev_.Notify();
    for (auto& [k, w] : sessions) {
      if (auto c = w.lock()) c->Terminate();
    }
  });
  return Ok();
}

}  // namespace orvane::transport::mkcp
