/*
 * Carries packets both ways for one association, with its queue and close handled on the parent
 * connection's executor. Each outgoing address gets a 16-bit id, announced on the control stream
 * before the first packet that uses it; packets then leave as datagrams or on a stream kept for
 * that address. Incoming control records register the peer's ids with the parent, which passes
 * matching packets to Deliver, and Next or ReadFrom takes them from a bounded queue. The user, the
 * end of the control stream or the end of the parent can start the close, which takes effect once.
 */
#include "transport/shadowquic/association.h"

#include <boost/asio/dispatch.hpp>

#include "common/runtime/runtime.h"
#include "transport/shadowquic/executor.h"

namespace orvane::transport::shadowquic {

// The events and deadlines read the executor through the member parent_, since the parameter is
// already moved from. This depends on parent_ being declared before them in the class.
Association::Association(ConnStatePtr parent, quic::StreamPtr control, UdpMode mode,
                         clock::ClockPtr clock)
    : parent_(std::move(parent)),
      mode_(mode),
      control_(std::move(control)),
      input_changed_(parent_->GetExecutor()),
      rd_(parent_->GetExecutor(), clock),
      wr_(parent_->GetExecutor(), clock) {}

Association::~Association() = default;

std::shared_ptr<Association> Association::New(ConnStatePtr parent, quic::StreamPtr control,
                                              UdpMode mode, clock::ClockPtr clock) {
  auto a = std::shared_ptr<Association>(
      new Association(std::move(parent), std::move(control), mode, std::move(clock)));
  // The reader holds a strong reference, so the association lives until its control stream ends,
  // even if the caller drops it earlier.
  runtime::Spawn(
      a->GetExecutor(), [a] { return a->ReadControl(); }, "shadowquic udp control");
  // The registration is stored in the association, so a strong capture here would form a cycle and
  // keep it alive.
  std::weak_ptr<Association> weak = a;
  a->on_parent_done_ = a->parent_->Ctx().OnDone([weak, ex = a->GetExecutor()](const Error&) {
    boost::asio::dispatch(ex, [weak] {
      if (auto self = weak.lock()) self->CloseOnExecutor();
    });
  });
  return a;
}

Task<void> Association::ReadControl() {
  auto self = shared_from_this();
  for (;;) {
    auto rec = co_await ReadUDPControl(*control_);
    if (!rec) break;
    {
      // The id is noted before the parent learns it, so that a close can hand it back.
      std::lock_guard lk(mu_);
      recv_id_set_.insert(rec->id);
    }
    // Registering can call Deliver at once, for datagrams that arrived ahead of their record.
    parent_->StoreRecv(rec->id, self, rec->addr);
  }
  // A clean end and a failed read are treated alike: without control records the association is
  // over.
  CloseOnExecutor();
}

void Association::Deliver(ReceivedPacket p) {
  // A full queue drops the new packet and keeps the old ones: with 128 waiting, the next is lost.
  // Waiting here would hold up the parent's receive loop for its other associations.
  if (closed_.load() || input_.size() >= kAssociationQueue) return;
  input_.push_back(std::move(p));
  input_changed_.Notify();
}

Task<Result<ReceivedPacket>> Association::NextLocked() {
  for (;;) {
    // The queue is looked at before the closed flag and the deadline, so packets already received
    // are still handed out after either.
    if (!input_.empty()) {
      ReceivedPacket p = std::move(input_.front());
      input_.pop_front();
      co_return p;
    }
    if (closed_.load()) co_return Fail(net::ErrClosed());
    if (rd_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    auto why = co_await input_changed_.Wait(&rd_);
    // A packet may arrive just as the deadline fires; the loop then goes round and returns it
    // instead of the error.
    if (why == net::OpDeadline::Reason::kDeadline && input_.empty()) {
      co_return Fail(net::ErrDeadlineExceeded());
    }
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

Task<Result<ReceivedPacket>> Association::Next() {
  // input_ has no lock of its own, so taking from it has to happen on the executor, where Deliver
  // adds to it.
  co_return co_await RunOn<Result<ReceivedPacket>>(GetExecutor(), NextLocked());
}

Task<Result<net::ReadFromResult>> Association::ReadFrom(std::span<uint8_t> b) {
  auto p = co_await Next();
  if (!p) co_return Fail(p.error());
  auto payload = p->Payload();
  // One call consumes one packet. With a 1000-byte buffer and a 1500-byte payload, 1000 bytes are
  // returned and the other 500 are lost.
  const size_t n = std::min(payload.size(), b.size());
  std::copy_n(payload.begin(), n, b.begin());
  co_return net::ReadFromResult{n, p->addr};
}

Task<Result<size_t>> Association::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  if (b.size() > kMaxPacketPayload) co_return Fail(ErrPacketTooLarge());
  if (closed_.load()) co_return Fail(net::ErrClosed());
  // The caller's address object may not outlive this call's hop: carry what it says.
  net::NetAddrPtr a;
  if (auto* s = dynamic_cast<const SocksNetAddr*>(&addr)) {
    a = std::make_shared<SocksNetAddr>(s->Socks());
  } else if (auto ap = addr.GetAddrPort(); ap && ap->IsValid()) {
    a = netip::UDPAddrFrom(*ap);
  } else {
    a = std::make_shared<SocksNetAddr>(netip::SocksAddr::Parse(addr.String()));
  }
  Bytes payload(b.begin(), b.end());
  co_return co_await RunOn<Result<size_t>>(GetExecutor(), DoWriteTo(std::move(payload), std::move(a)));
}

Task<Result<size_t>> Association::DoWriteTo(Bytes payload, net::NetAddrPtr addr) {
  // Tested again because a close may have run between the check in WriteTo and the arrival on the
  // executor.
  if (closed_.load()) co_return Fail(net::ErrClosed());
  if (wr_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
  auto socks = AddrFromNetAddr(addr);
  if (!socks) co_return Fail(socks.error());
  // An empty address is refused before an id is spent on it.
  if (auto* s = dynamic_cast<const SocksNetAddr*>(addr.get()); s && s->Socks().Empty()) {
    co_return Fail(Errorf("%w: %s", ErrInvalidAddress(), addr->String()));
  }
  // Held across every wait below. Two writes to a new address therefore cannot allocate two ids,
  // and control records or length-prefixed packets cannot interleave on a stream. mu_, by
  // contrast, is never held over a co_await.
  auto guard = co_await write_mu_.Lock();
  if (!guard) co_return Fail(guard.error());
  const Bytes key(socks->Bytes().begin(), socks->Bytes().end());
  uint16_t id = 0;
  bool known = false;
  {
    std::lock_guard lk(mu_);
    auto it = send_ids_.find(key);
    if (it != send_ids_.end()) {
      id = it->second;
      known = true;
    }
  }
  if (!known) {
    auto got = parent_->AllocSendID();
    if (!got) co_return Fail(got.error());
    id = *got;
    // The mapping is stored only once the record is written. On failure the id goes back and the
    // next write to this address starts afresh.
    if (auto s = co_await WriteUDPControl(*control_, *socks, id); !s) {
      const uint16_t one[1] = {id};
      parent_->ReleaseSendIDs(one);
      co_return Fail(s.error());
    }
    std::lock_guard lk(mu_);
    send_ids_[key] = id;
    send_id_set_.insert(id);
  }
  if (mode_ == UdpMode::kStream) {
    quic::SendStreamPtr s;
    {
      std::lock_guard lk(mu_);
      auto it = uni_streams_.find(key);
      if (it != uni_streams_.end()) s = it->second;
    }
    if (!s) {
      auto opened = co_await context::Run(parent_->Ctx(), parent_->Conn()->OpenUniStream());
      if (!opened) co_return Fail(opened.error());
      // The id heads the stream once, so later packets to this address need no id. The stream
      // enters the map only after this succeeds, so a stream without its header is never reused.
      if (auto st = co_await WritePacketStreamHeader(**opened, id); !st) {
        (*opened)->CancelWrite(0);
        co_return Fail(st.error());
      }
      s = *opened;
      std::lock_guard lk(mu_);
      uni_streams_[key] = s;
    }
    if (auto st = co_await WritePacketStreamPayload(*s, payload); !st) co_return Fail(st.error());
    co_return payload.size();
  }
  auto d = EncodeDatagram(id, payload);
  if (auto st = parent_->Conn()->SendDatagram(d); !st) co_return Fail(st.error());
  co_return payload.size();
}

void Association::CloseOnExecutor() {
  // The exchange lets one caller through; ReadControl, for one, comes here again when its read is
  // cancelled below.
  if (closed_.exchange(true)) return;
  input_changed_.Notify();
  control_->CancelRead(0);
  (void)control_->SetWriteDeadline(net::TimePoint(std::chrono::nanoseconds(1)));
  std::vector<uint16_t> sends, recvs;
  std::vector<quic::SendStreamPtr> unis;
  {
    // Copies are taken so that the calls into the parent run without mu_.
    std::lock_guard lk(mu_);
    sends.assign(send_id_set_.begin(), send_id_set_.end());
    recvs.assign(recv_id_set_.begin(), recv_id_set_.end());
    for (auto& [k, s] : uni_streams_) unis.push_back(s);
  }
  parent_->ReleaseSendIDs(sends);
  parent_->RemoveRecvIDs(this, recvs);
  auto control = control_;
  // Ending streams can wait, so it gets its own coroutine. It holds the streams and not the
  // association, which may be gone by then.
  runtime::Spawn(
      GetExecutor(),
      [control, unis]() -> Task<void> {
        for (auto& s : unis) (void)co_await s->CloseWrite();
        (void)co_await control->CloseWrite();
      },
      "shadowquic udp close");
}

Status Association::Close() {
  if (closed_.load()) return Ok();
  // Off the executor this returns before the teardown has run, but the captured reference keeps
  // the object alive until then.
  boost::asio::dispatch(GetExecutor(), [self = shared_from_this()] { self->CloseOnExecutor(); });
  return Ok();
}

Status Association::SetReadDeadline(net::TimePoint t) {
  auto self = shared_from_this();
  boost::asio::dispatch(GetExecutor(), [self, t] {
    self->rd_.Set(t);
    // Wakes a reader that is already waiting, so that it checks the new deadline.
    self->input_changed_.Notify();
  });
  return Ok();
}

Status Association::SetWriteDeadline(net::TimePoint t) {
  return net::SetOpDeadline(shared_from_this(), &Association::wr_, t);
}

}  // namespace orvane::transport::shadowquic
