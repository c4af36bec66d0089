/*
 * Gives one client session reliable, ordered control messages over packets that may be lost or
 * reordered. Send numbers a message, keeps it in pending_ and writes it; Read takes raw packets
 * from the queue, decodes them and hands them to Receive, which drops acknowledged messages from
 * pending_, puts the rest in order and queues acknowledgements. Those ride on the next message or
 * leave in packets of their own before Read waits again. Nothing is resent unasked: the caller
 * runs RetransmitPending when Read returns a tick.
 */
#include "transport/openvpn/control.h"

#include <algorithm>

namespace orvane::transport::openvpn {

bool Transient(const Error& e) { return e.Timeout() || e.Has(Error::kTemporary); }

uint8_t NextKeyID(uint8_t k) { return k >= 7 ? 1 : k + 1; }

ControlChannel::ControlChannel(PacketIOPtr io, ControlCryptorPtr crypt, SessionID local,
                               clock::ClockPtr clock,
                               std::shared_ptr<async::Channel<Bytes>> control_q)
    : io_(std::move(io)),
      crypt_(std::move(crypt)),
      local_(local),
      clock_(std::move(clock)),
      control_q_(std::move(control_q)) {}

// The session ids, the replay counter and window and a stored soft reset carry over. QueueAck and
// MarkReceived for the new epoch must come after this call, which wipes what they record.
void ControlChannel::BeginEpoch(uint8_t key_id) {
  key_id_ = key_id;
  send_msg_ = 0;
  recv_msg_ = 0;
  pending_.clear();
  recv_pending_.clear();
  acks_.clear();
  lru_acks_.clear();
  delivered_.clear();
}

Task<Status> ControlChannel::WriteControl(const context::Context& ctx, ControlPacket p) {
  p.local = local_;
  // Past this value the counter would wrap and repeat ids under the same replay time.
  if (crypt_ && replay_id_ == 0xFFFFFFFF)
    co_return Fail("openvpn control packet id exhausted; new session required");
  // The time is taken once and kept. A retransmission also passes here, so it gets a new replay id
  // but keeps its message id.
  if (replay_time_ == 0) {
    replay_time_ = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
  }
  auto raw = Encode(p, crypt_.get(), ++replay_id_, replay_time_);
  if (!raw) co_return Fail(raw.error());
  if (p.opcode == kHardResetClientV3 && p.message_id == 0 && crypt_) {
    Bytes w = crypt_->WrappedClientKey();
    raw->insert(raw->end(), w.begin(), w.end());
  }
  // The write ends with the scope of the exchange that makes it: a socket that takes nothing
  // (a stalled TCP peer) cannot hold a handshake or a renegotiation past its time.
  auto s = co_await context::Run(ctx, io_->WritePacket(*raw));
  // A lost message is still in pending_ and goes out again on a later tick. An ended ctx is
  // reported instead of being taken for loss.
  if (!s && !ctx.Err() && io_->Lossy() && Transient(s.error())) co_return Ok();  // counts as lost
  co_return s;
}

void ControlChannel::QueueAck(uint32_t id) {
  if (std::find(acks_.begin(), acks_.end(), id) == acks_.end()) acks_.push_back(id);
}

void ControlChannel::MarkReceived(uint32_t id) {
  // id + 1 lies after recv_msg_ in 32-bit serial order.
  const uint32_t d = id + 1 - recv_msg_;
  // With recv_msg_ at 5, id 7 gives d = 3 and moves it to 8; id 4 gives d = 0 and leaves it.
  if (d >= 1 && d < 0x80000000u) recv_msg_ = id + 1;
  recv_pending_.erase(id);
}

// New ids come first and recent ones fill the room left: acks_ 5, 6 with lru_acks_ 4, 3 and max 4
// gives 5, 6, 4, 3.
std::vector<uint32_t> ControlChannel::TakeAcks(size_t max) {
  std::vector<uint32_t> out;
  while (!acks_.empty() && out.size() < max) {
    out.push_back(acks_.front());
    acks_.pop_front();
  }
  const size_t fresh = out.size();
  // Recently sent acknowledgements ride along again: a peer that keeps no state before the
  // handshake (or just lost our acknowledgement) needs to see them once more.
  for (uint32_t id : lru_acks_) {
    if (out.size() >= max) break;
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  // Walking backwards leaves the first new id at the front, and erasing before the push keeps ids
  // unique in the list.
  for (size_t i = fresh; i-- > 0;) {
    lru_acks_.erase(std::remove(lru_acks_.begin(), lru_acks_.end(), out[i]), lru_acks_.end());
    lru_acks_.push_front(out[i]);
  }
  while (lru_acks_.size() > kMaxAcks) lru_acks_.pop_back();
  return out;
}

Task<Status> ControlChannel::Send(const context::Context& ctx, uint8_t opcode, Bytes payload) {
  if (!HasMessageID(opcode)) {
    co_return Fail(Errorf("opcode %s cannot carry a reliable message", OpcodeName(opcode)));
  }
  ControlPacket p;
  p.opcode = opcode;
  p.key_id = key_id_;
  p.message_id = send_msg_++;
  p.payload = std::move(payload);
  // Stored before the write, so a failed write does not lose it, and before the acknowledgements
  // are added, so a resend attaches current ones.
  pending_[p.message_id] = p;
  if (!IsZero(remote_)) p.acks = TakeAcks(4);
  if (!p.acks.empty()) p.ack_remote = remote_;
  co_return co_await WriteControl(ctx, std::move(p));
}

Task<Status> ControlChannel::SendAck(const context::Context& ctx) {
  while (!acks_.empty()) {
    ControlPacket p;
    p.opcode = kAckV1;
    p.key_id = key_id_;
    // A dedicated acknowledgement carries up to 8 ids behind a cryptor, 4 in the clear.
    p.acks = TakeAcks(crypt_ ? kMaxAcks : 4);
    p.ack_remote = remote_;
    if (auto s = co_await WriteControl(ctx, std::move(p)); !s) co_return s;
  }
  co_return Ok();
}

Task<Status> ControlChannel::RetransmitPending(const context::Context& ctx) {
  // Copies are needed because pending_ may change while a write is suspended.
  std::vector<ControlPacket> again;
  for (const auto& [id, pend] : pending_) again.push_back(pend);
  for (auto& p : again) {
    if (!IsZero(remote_)) p.acks = TakeAcks(4);
    if (!p.acks.empty()) p.ack_remote = remote_;
    if (auto s = co_await WriteControl(ctx, std::move(p)); !s) co_return s;
  }
  co_return Ok();
}

bool ControlChannel::Receive(ControlPacket p, uint32_t replay_id, uint32_t replay_time,
                     std::vector<ControlPacket>& out) {
  // A protected packet passes the replay window once, and only when it would be taken.
  bool checked = false;
  auto fresh = [&] {
    if (!crypt_ || checked) return true;
    checked = true;
    return static_cast<bool>(
        replay_window_.Check(replay_id, replay_time, clock_->WallNow().time_since_epoch()));
  };
  if (IsZero(p.local)) return false;
  if (!p.acks.empty() && p.ack_remote != local_) return false;
  // The first valid hard reset fixes the server's session id; after that, packets from another
  // session are dropped.
  if (IsZero(remote_)) {
    const bool reset = (p.opcode == kHardResetServerV2 || p.opcode == kHardResetServerV1) &&
                       p.key_id == key_id_ && p.message_id == 0;
    if (!reset || !fresh()) return false;
    remote_ = p.local;
  }
  if (p.local != remote_) return false;
  if (p.opcode == kSoftResetV1 && p.key_id == NextKeyID(key_id_) && p.message_id == 0) {
    if (!fresh()) return false;
    for (uint32_t a : p.acks) pending_.erase(a);  // what it acknowledges is acknowledged
    // Only the first is kept. Its id is not acknowledged here, since it belongs to an epoch that
    // has not begun.
    if (!soft_reset_) soft_reset_ = std::move(p);
    return false;
  }
  if (p.key_id != key_id_ || !fresh()) return false;
  for (uint32_t a : p.acks) pending_.erase(a);
  if (p.opcode == kAckV1) return false;
  // The unsigned distance survives wrap-around: with recv_msg_ at 3, message 5 gives 2 (early) and
  // message 2 gives 0xFFFFFFFF (old). An old one is acknowledged again because the earlier
  // acknowledgement may have been lost.
  const uint32_t d = p.message_id - recv_msg_;
  if (d >= 0x80000000u) {
    QueueAck(p.message_id);
    return false;
  }
  if (d == 0) {
    QueueAck(p.message_id);
    ++recv_msg_;
    out.push_back(std::move(p));
    // Filling a gap releases what waited behind it: if 5 is buffered and 4 arrives, both go out
    // and recv_msg_ becomes 6.
    for (auto it = recv_pending_.find(recv_msg_); it != recv_pending_.end();
         it = recv_pending_.find(recv_msg_)) {
      out.push_back(std::move(it->second));
      recv_pending_.erase(it);
      ++recv_msg_;
    }
    return true;
  }
  if (recv_pending_.count(p.message_id)) {
    QueueAck(p.message_id);
    return false;
  }
  // A message too far ahead is dropped without acknowledgement, so the server has to send it
  // again.
  if (d < 12 && recv_pending_.size() < 12) {
    QueueAck(p.message_id);
    recv_pending_.emplace(p.message_id, std::move(p));
  }
  return false;
}

Task<Result<ControlChannel::Delivered>> ControlChannel::Read(const context::Context& ctx,
                                                             clock::Duration wait, bool watch) {
  while (true) {
    if (!delivered_.empty()) {
      Delivered d{std::move(delivered_.front())};
      delivered_.pop_front();
      co_return d;
    }
    // This returns a copy, so watching reads get the same reset until ClearSoftReset is called.
    if (watch && soft_reset_) co_return Delivered{*soft_reset_};
    if (auto e = ctx.Err()) co_return Fail(e);
    // The tick comes on time whatever arrives meanwhile, so that a peer that keeps sending
    // (retransmissions, acknowledgements) cannot hold our own retransmissions back.
    const auto now = clock_->Now();
    if (next_tick_ == clock::TimePoint{} || next_tick_ > now + wait) next_tick_ = now + wait;
    if (now >= next_tick_) {
      next_tick_ = now + wait;
      co_return Delivered{{}, true};
    }
    auto [c, cancel] = context::WithTimeout(ctx, next_tick_ - now);
    auto raw = co_await context::Run(c, control_q_->Receive());
    cancel();
    // Three causes are told apart: the caller's ctx ended, this wait's own deadline passed (a
    // tick), or the queue closed.
    if (!raw) {
      if (auto e = ctx.Err()) co_return Fail(e);
      if (c.Err() == context::DeadlineExceeded()) {
        next_tick_ = clock_->Now() + wait;
        co_return Delivered{{}, true};
      }
      co_return Fail(net::ErrClosed());
    }
    auto dec = DecodeControlPacket(crypt_.get(), *raw);
    if (!dec) continue;  // malformed or not authentic: dropped
    std::vector<ControlPacket> out;
    Receive(std::move(dec->packet), dec->packet_id, dec->time, out);
    for (auto& p : out) delivered_.push_back(std::move(p));
    if (!acks_.empty()) {
      if (auto s = co_await SendAck(ctx); !s) co_return Fail(s.error());
    }
  }
}

}  // namespace orvane::transport::openvpn
