/*
 * Routes what the peer sends on one QUIC connection to the right association by a 16-bit id. Two
 * loops started in New receive datagrams and accept unidirectional streams, and look up targets in
 * recv_, which StoreRecv fills from control records. Packets can overtake their record, so early
 * datagrams are held in the slot and early streams wait for it. When either loop fails it cancels
 * the shared context, which stops the other and wakes the waiters. StreamConn separately adapts a
 * single stream to the engine's connection interface.
 */
#include "transport/shadowquic/conn_state.h"

#include <boost/asio/dispatch.hpp>

#include "common/runtime/runtime.h"
#include "transport/shadowquic/association.h"
#include "transport/shadowquic/executor.h"

namespace orvane::transport::shadowquic {

ConnState::ConnState(quic::ConnectionPtr conn)
    : conn_(std::move(conn)), slots_changed_(conn_->GetExecutor()) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
}

ConnState::~ConnState() {
  // The callback is removed first, so that the cancel below does not call it during destruction.
  on_done_.Reset();
  if (cancel_) cancel_();
}

std::shared_ptr<ConnState> ConnState::New(quic::ConnectionPtr conn) {
  auto s = std::shared_ptr<ConnState>(new ConnState(std::move(conn)));
  std::weak_ptr<ConnState> weak = s;
  // The state's end wakes every wait for a slot; it may come from any thread.
  s->on_done_ = s->ctx_.OnDone([weak, ex = s->GetExecutor()](const Error&) {
    boost::asio::dispatch(ex, [weak] {
      if (auto self = weak.lock()) self->slots_changed_.Notify();
    });
  });
  // Both loops hold strong references, so dropping the outside ones does not end the state; a
  // cancel or a failed receive does.
  runtime::Spawn(
      s->GetExecutor(), [s] { return s->HandleDatagrams(); }, "shadowquic datagrams");
  runtime::Spawn(
      s->GetExecutor(), [s] { return s->HandleUniStreams(); }, "shadowquic uni streams");
  return s;
}

void ConnState::Cancel() {
  if (cancel_) cancel_();
}

Status ConnState::CloseWithError(quic::ApplicationErrorCode code, std::string_view reason) {
  Cancel();
  return conn_->CloseWithError(code, reason);
}

Result<uint16_t> ConnState::AllocSendID() {
  std::lock_guard lk(mu_);
  // The search resumes after the last id tried, so a freed id is not reused at once. The 16-bit
  // counter wraps from 65535 to 0, and coming back to start means that all 65536 ids are taken.
  const uint16_t start = next_id_;
  do {
    const uint16_t candidate = next_id_++;
    if (!active_send_.test(candidate)) {
      active_send_.set(candidate);
      ++active_count_;
      return candidate;
    }
  } while (next_id_ != start);
  return Fail(ErrTooManyUDPContexts());
}

void ConnState::ReleaseSendIDs(std::span<const uint16_t> ids) {
  std::lock_guard lk(mu_);
  for (uint16_t id : ids) {
    // The test makes releasing an id twice harmless and keeps active_count_ equal to the number of
    // set bits.
    if (active_send_.test(id)) {
      active_send_.reset(id);
      --active_count_;
    }
  }
}

void ConnState::StoreRecv(uint16_t id, const std::shared_ptr<Association>& a, const Addr& addr) {
  RecvTarget t{a, addr, AddrToNetAddr(addr)};
  std::deque<Bytes> held;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    // The slot may already exist without a target, made by an early datagram or a waiting stream.
    auto& slot = recv_[id];
    // Registering an id again replaces its target but needs no wake-up, as streams wait only on
    // slots without one.
    first = !slot.target.has_value();
    slot.target = t;
    held.swap(slot.pending);
  }
  // Delivered outside the lock, with offset 0 because the id bytes were cut off when the datagram
  // was held.
  for (auto& p : held) a->Deliver(ReceivedPacket{std::move(p), 0, t.net, t.addr});
  if (first) slots_changed_.Notify();
}

void ConnState::RemoveRecvIDs(const Association* a, std::span<const uint16_t> ids) {
  std::lock_guard lk(mu_);
  for (uint16_t id : ids) {
    auto it = recv_.find(id);
    if (it == recv_.end() || !it->second.target) continue;
    // Another association may have registered the id since; its slot must survive this removal.
    if (it->second.target->assoc.lock().get() == a) recv_.erase(it);
  }
}

Task<Result<RecvTarget>> ConnState::WaitRecvTarget(uint16_t id) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      auto& slot = recv_[id];
      if (slot.target) co_return *slot.target;
    }
    if (Closed()) co_return Fail(net::ErrClosed());
    // The event is shared by all ids, so a wake-up may concern another one and the slot is looked
    // up again.
    auto why = co_await slots_changed_.Wait(nullptr);
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

void ConnState::FeedDatagram(uint16_t id, Bytes datagram, size_t offset) {
  std::optional<RecvTarget> target;
  {
    std::lock_guard lk(mu_);
    auto& slot = recv_[id];
    if (!slot.target) {
      // Bounds the memory an unregistered id can take; datagrams beyond the limit are dropped.
      if (slot.pending.size() < kMaxPendingPerID) {
        slot.pending.emplace_back(datagram.begin() + static_cast<std::ptrdiff_t>(offset), datagram.end());
      }
      return;
    }
    target = slot.target;
  }
  if (auto a = target->assoc.lock()) {
    // The whole buffer moves on with the offset past the id, which avoids copying the payload.
    a->Deliver(ReceivedPacket{std::move(datagram), offset, target->net, target->addr});
  }
}

size_t ConnState::PendingCount(uint16_t id) {
  std::lock_guard lk(mu_);
  // Uses find because indexing would create a slot for an unknown id.
  auto it = recv_.find(id);
  return it == recv_.end() ? 0 : it->second.pending.size();
}

Task<void> ConnState::HandleDatagrams() {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await context::Run(ctx_, conn_->ReceiveDatagram());
    if (!d) {
      Cancel();
      co_return;
    }
    if (d->size() < 2) continue;  // no id: dropped without a word
    // The id is big-endian: bytes 0x01 0x02 give 258. A datagram of exactly two bytes is an empty
    // packet.
    const uint16_t id = static_cast<uint16_t>((*d)[0] << 8 | (*d)[1]);
    FeedDatagram(id, std::move(*d), 2);
  }
}

Task<void> ConnState::HandleUniStreams() {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await context::Run(ctx_, conn_->AcceptUniStream());
    if (!s) {
      Cancel();
      co_return;
    }
    // Each stream gets its own coroutine, since one waiting for its target must not hold up the
    // accept loop.
    runtime::Spawn(
        GetExecutor(), [self, s = std::move(*s)] { return self->HandleUniStream(s); },
        "shadowquic uni stream");
  }
}

Task<void> ConnState::HandleUniStream(quic::ReceiveStreamPtr s) {
  auto self = shared_from_this();
  auto id = co_await ReadUint16(*s);
  if (!id) {
    s->CancelRead(0);
    co_return;
  }
  // The target found now serves the whole stream.
  auto target = co_await WaitRecvTarget(*id);
  if (!target) {
    s->CancelRead(0);
    co_return;
  }
  for (;;) {
    auto len = co_await ReadUint16(*s);
    if (!len) break;
    // The 16-bit length limits this allocation to 65535 bytes. A packet cut short by the end of
    // the stream is not delivered.
    Bytes payload(*len);
    if (auto st = co_await ReadExact(*s, std::span<uint8_t>(payload)); !st) break;
    // Locked anew for each packet, so an idle stream does not keep its association alive.
    auto a = target->assoc.lock();
    if (!a) break;
    a->Deliver(ReceivedPacket{std::move(payload), 0, target->net, target->addr});
  }
  s->CancelRead(0);
}

// The base receives a copy of the pointer because it is initialized before stream_ takes it by
// move.
StreamConn::StreamConn(quic::StreamPtr s, net::NetAddrPtr laddr, net::NetAddrPtr raddr)
    : ForwardingConn(s),
      stream_(std::move(s)),
      laddr_(std::move(laddr)),
      raddr_(std::move(raddr)) {}

StreamConn::~StreamConn() = default;

Task<Result<size_t>> StreamConn::Read(std::span<uint8_t> b) {
  // Callers may run on another executor, so the operation is moved to the stream's own.
  co_return co_await RunOn<Result<size_t>>(stream_->GetExecutor(), stream_->Read(b));
}

Task<Result<size_t>> StreamConn::Write(std::span<const uint8_t> b) {
  co_return co_await RunOn<Result<size_t>>(stream_->GetExecutor(), stream_->Write(b));
}

Task<Status> StreamConn::CloseWrite() {
  co_return co_await RunOn<Status>(stream_->GetExecutor(), stream_->CloseWrite());
}

Status StreamConn::Close() {
  // Repeated calls close nothing again and return the first result; a concurrent one waits until
  // that result is set.
  std::call_once(once_, [this] {
    // A write blocked now ends at once: the deadline lies in the past on any clock.
    (void)stream_->SetWriteDeadline(net::TimePoint(std::chrono::nanoseconds(1)));
    close_result_ = stream_->Close();
  });
  return close_result_;
}

}  // namespace orvane::transport::shadowquic
