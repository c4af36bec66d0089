#include "transport/quic/endpoint/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::quic::endpoint {

namespace {

namespace asio = boost::asio;
using net::OpDeadline;

Time ToTime(clock::TimePoint t) {
  return Time::FromNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

clock::TimePoint FromTime(Time t) {
  return clock::TimePoint(
      std::chrono::duration_cast<clock::Duration>(std::chrono::nanoseconds(t.Nanos())));
}

// "quic: no clock given": a connection reads time and sets timers only on the clock its options
// name.
const Error& ErrNoClock() {
  static const Error e = Error::New("quic: no clock given");
  return e;
}

using net::Event;

Error WaitError(OpDeadline::Reason why) {
  return why == OpDeadline::Reason::kDeadline ? net::ErrDeadlineExceeded() : net::ErrCanceled();
}

class ConnImpl;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> c, StreamId id);
  StreamId ID() const override { return id_; }
  net::Executor GetExecutor() const override;
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> CloseWrite() override;
  void CancelWrite(ApplicationErrorCode code) override;
  void CancelRead(ApplicationErrorCode code) override;
  std::optional<ApplicationErrorCode> ResetCode() const override;
  std::optional<ApplicationErrorCode> StopCode() const override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override;
  net::NetAddrPtr RemoteAddr() const override;
  Status SetReadDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &StreamImpl::rd_, t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &StreamImpl::wr_, t);
  }

 private:
  std::shared_ptr<ConnImpl> c_;
  StreamId id_;
  OpDeadline rd_, wr_;
  bool closed_ = false;
  bool read_end_ = false;
};

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(net::PacketConnPtr pc, net::NetAddrPtr remote, ClientOptions o)
      : server_name_(o.tls && o.tls->tls ? o.tls->tls->server_name : ""),
        ours_datagrams_(o.params.max_datagram_frame_size.has_value()),
        owns_reader_(true),
        pc_(std::move(pc)),
        remote_(std::move(remote)),
        ex_(pc_->GetExecutor()),
        clock_(o.clock),
        timer_(clock_ ? clock_->NewTimer(ex_) : nullptr),
        changed_(ex_) {
    core_store_.emplace(std::move(o));
  }
  // A server connection on a listener's socket: the listener reads and hands datagrams over.
  ConnImpl(net::PacketConnPtr pc, net::NetAddrPtr remote, ServerOptions o,
           std::span<const uint8_t> dcid, std::span<const uint8_t> scid)
      : ours_datagrams_(o.params.max_datagram_frame_size.has_value()),
        owns_reader_(false),
        pc_(std::move(pc)),
        remote_(std::move(remote)),
        ex_(pc_->GetExecutor()),
        clock_(o.clock),
        timer_(clock_ ? clock_->NewTimer(ex_) : nullptr),
        changed_(ex_) {
    core_store_.emplace(std::move(o), dcid, scid);
  }

  Status Start() {
    if (!clock_) return Fail(ErrNoClock());
    if (auto s = core_store_->Start(Now()); !s) return s;
    auto self = shared_from_this();
    if (owns_reader_)
      runtime::Spawn(
          ex_, [self] { return self->ReadLoop(); }, "quic read");
    runtime::Spawn(
        ex_, [self] { return self->TimerLoop(); }, "quic timers");
    return Ok();
  }

  // One datagram from the listener, sent from `from`.
  void Deliver(std::span<uint8_t> d, net::NetAddrPtr from) {
    stats_.packets_received++;
    stats_.bytes_received += d.size();
    // A client that moved is answered where it speaks from now, once its packets there open.
    const bool new_path = remote_ && from && remote_->String() != from->String();
    if (core_store_->OnDatagram(d, Now(), new_path) && from) remote_ = std::move(from);
    Kick();
  }

  Core& core() { return *core_store_; }
  Time Now() const { return ToTime(clock_->Now()); }
  // Something changed for the tasks: send what can go and wake every waiter.
  void Kick() {
    kicked_ = true;
    timer_->Cancel();
    changed_.Notify();
  }
  Task<OpDeadline::Reason> WaitChange(OpDeadline* d) { return changed_.Wait(d); }
  std::optional<Error> EndError() const {
    if (!core_store_->Closed()) return std::nullopt;
    return core_store_->Closed()->application ? ErrApplicationClosed() : ErrConnectionLost();
  }

  // Connection
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<StreamPtr>> OpenStream() override {
    auto self = shared_from_this();
    for (;;) {
      auto s = TryOpenStream();
      if (s || !Is(s.error(), ErrTooManyStreams())) co_return s;
      auto why = co_await WaitChange(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Result<StreamPtr> TryOpenStream() override {
    if (auto e = EndError()) return Fail(*e);
    auto id = core_store_->OpenStream(true);
    if (!id) return Fail(id.error());
    return std::make_shared<StreamImpl>(shared_from_this(), *id);
  }
  Task<Result<SendStreamPtr>> OpenUniStream() override;
  Task<Result<StreamPtr>> AcceptStream() override {
    auto self = shared_from_this();
    for (;;) {
      if (auto id = core_store_->AcceptStream(true))
        co_return std::make_shared<StreamImpl>(self, *id);
      if (auto e = EndError()) co_return Fail(*e);
      auto why = co_await WaitChange(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Task<Result<ReceiveStreamPtr>> AcceptUniStream() override;

  Status SendDatagram(std::span<const uint8_t> payload) override {
    if (auto e = EndError()) return Fail(*e);
    if (!State().datagrams) return Fail(ErrDatagramUnsupported());
    if (payload.size() > State().max_datagram_payload) return Fail(ErrDatagramTooLarge());
    if (auto s = core_store_->SendDatagram(payload); !s) return s;
    Kick();
    return Ok();
  }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    auto self = shared_from_this();
    for (;;) {
      if (auto d = core_store_->ReceiveDatagram()) co_return std::move(*d);
      if (auto e = EndError()) co_return Fail(*e);
      auto why = co_await WaitChange(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Task<Status> HandshakeComplete() override {
    auto self = shared_from_this();
    for (;;) {
      if (core_store_->HandshakeComplete()) co_return Ok();
      if (auto e = EndError()) {
        Error err = *e;
        if (core_store_->Closed() && !core_store_->Closed()->reason.empty()) {
          err = Errorf("%w: %s", *e, core_store_->Closed()->reason);
        }
        co_return Fail(err);
      }
      auto why = co_await WaitChange(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Status CloseWithError(ApplicationErrorCode code, std::string_view reason) override {
    asio::dispatch(ex_, [self = shared_from_this(), code, r = std::string(reason)] {
      self->core_store_->Close(true, code, r);
      self->Kick();
    });
    return Ok();
  }
  std::optional<CloseReason> Closed() const override {
    const auto& c = core_store_->Closed();
    if (!c) return std::nullopt;
    return CloseReason{c->application, c->remote, c->code, c->reason};
  }
  ConnectionState State() const override {
    ConnectionState st;
    st.handshake_complete = core_store_->HandshakeComplete();
    st.used_0rtt = core_store_->EarlyDataAccepted();
    st.version = version_;
    st.alpn = core_store_->NegotiatedProtocol();
    st.server_name = server_name_;
    const auto& peer = core_store_->PeerParameters();
    st.datagrams =
        st.handshake_complete && ours_datagrams_ && peer.max_datagram_frame_size.has_value();
    // One datagram frame must fit a 1200-byte packet with its short header and tag.
    st.max_datagram_payload =
        st.datagrams ? std::min<size_t>(*peer.max_datagram_frame_size, 1200 - 1 - 8 - 4 - 16 - 3)
                     : 0;
    return st;
  }
  ConnectionStats Stats() const override {
    ConnectionStats s = stats_;
    s.timer_expiries = wakeups_;
    const auto& rtt = core_store_->Recovery().Rtt();
    s.min_rtt = rtt.MinRTT();
    s.smoothed_rtt = rtt.SmoothedRTT();
    s.latest_rtt = rtt.LatestRTT();
    s.packets_lost = core_store_->PacketsLost();
    return s;
  }
  net::NetAddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return remote_; }
  void SetCongestionControl(congestion::CongestionControlPtr cc) override {
    auto holder = std::make_shared<congestion::CongestionControlPtr>(std::move(cc));
    asio::dispatch(ex_, [self = shared_from_this(), holder] {
      self->core_store_->SetCongestionController(std::move(*holder));
    });
  }

  uint32_t version_ = wire::kVersion1;

 private:
  Task<void> ReadLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) {
        if (!core_store_->Closed()) core_store_->Close(false, 0, "socket: " + r.error().Text());
        Kick();
        co_return;
      }
      stats_.packets_received++;
      stats_.bytes_received += r->n;
      core_store_->OnDatagram(std::span(buf).first(r->n), Now());
      co_await Flush();
      changed_.Notify();
      if (core_store_->Closed()) {
        // A connection that ended reads no more.
        Kick();
        co_return;
      }
    }
  }
  // Sends what can go, then sleeps until the core's next deadline (a loss or idle timer, or the
  // moment pacing lets held-back packets go) or until something changes: an idle connection
  // wakes only when one of its timers is due.
  Task<void> TimerLoop() {
    for (;;) {
      kicked_ = false;
      co_await Flush();
      if (core_store_->Closed()) {
        // Stop the reader: the socket is the caller's to close.
        if (owns_reader_) (void)pc_->SetReadDeadline(net::TimePoint(std::chrono::nanoseconds(1)));
        changed_.Notify();
        co_return;
      }
      if (kicked_) continue;  // a change during the flush: look again before sleeping
      const Time t = core_store_->NextTimeout();
      auto woke = co_await timer_->Wait(t.IsZero() ? clock::TimePoint::max() : FromTime(t));
      if (!woke) continue;  // kicked: flush and look again
      ++wakeups_;
      core_store_->OnTimeout(Now());
      changed_.Notify();
    }
  }
  Task<void> Flush() {
    if (flushing_) {
      flush_again_ = true;
      co_return;
    }
    flushing_ = true;
    do {
      flush_again_ = false;
      while (auto d = core_store_->NextDatagram(Now())) {
        stats_.packets_sent++;
        stats_.bytes_sent += d->size();
        auto w = co_await pc_->WriteTo(*d, *remote_);
        if (!w && !core_store_->Closed())
          core_store_->Close(false, 0, "socket: " + w.error().Text());
      }
    } while (flush_again_);
    flushing_ = false;
  }

  std::string server_name_;
  bool ours_datagrams_;
  bool owns_reader_;
  std::optional<Core> core_store_;  // built in place: a core holds pointers into itself
  net::PacketConnPtr pc_;
  net::NetAddrPtr remote_;
  net::Executor ex_;
  clock::ClockPtr clock_;
  clock::TimerPtr timer_;
  Event changed_;
  bool flushing_ = false, flush_again_ = false;
  bool kicked_ = false;
  uint64_t wakeups_ = 0;  // timer expiries, for the idle test
  ConnectionStats stats_;
};

StreamImpl::StreamImpl(std::shared_ptr<ConnImpl> c, StreamId id)
    : c_(std::move(c)), id_(id), rd_(c_->GetExecutor()), wr_(c_->GetExecutor()) {}

net::Executor StreamImpl::GetExecutor() const { return c_->GetExecutor(); }
net::NetAddrPtr StreamImpl::LocalAddr() const { return c_->LocalAddr(); }
net::NetAddrPtr StreamImpl::RemoteAddr() const { return c_->RemoteAddr(); }

Task<Result<size_t>> StreamImpl::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  Core& core = c_->core();
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    if (rd_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    if (b.empty()) co_return 0;
    bool fin = false;
    size_t n = core.Read(id_, b, &fin);
    if (n > 0) {
      c_->Kick();  // credit may have moved
      co_return n;
    }
    if (fin) {
      read_end_ = true;
      co_return Fail(net::ErrEOF());
    }
    if (core.PeerResetCode(id_)) co_return Fail(ErrStreamReset());
    if (auto e = c_->EndError()) co_return Fail(*e);
    auto why = co_await c_->WaitChange(&rd_);
    if (why != OpDeadline::Reason::kNone) co_return Fail(WaitError(why));
  }
}

Task<Result<size_t>> StreamImpl::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  Core& core = c_->core();
  size_t done = 0;
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    if (core.PeerStopCode(id_)) co_return Fail(ErrStreamStopped());
    if (auto e = c_->EndError()) co_return Fail(*e);
    if (wr_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    size_t k = std::min(core.Sendable(id_), b.size() - done);
    if (k > 0) {
      if (auto s = core.Write(id_, b.subspan(done, k), false); !s) co_return Fail(s.error());
      done += k;
      c_->Kick();
    }
    if (done == b.size()) co_return done;
    auto why = co_await c_->WaitChange(&wr_);
    if (why != OpDeadline::Reason::kNone) co_return Fail(WaitError(why));
  }
}

Task<Status> StreamImpl::CloseWrite() {
  if (closed_) co_return Fail(net::ErrClosed());
  if (auto s = c_->core().Write(id_, {}, true); !s) co_return s;
  c_->Kick();
  co_return Ok();
}

void StreamImpl::CancelWrite(ApplicationErrorCode code) {
  asio::dispatch(c_->GetExecutor(), [c = c_, id = id_, code] {
    c->core().ResetStream(id, code);
    c->Kick();
  });
}

void StreamImpl::CancelRead(ApplicationErrorCode code) {
  asio::dispatch(c_->GetExecutor(), [c = c_, id = id_, code] {
    c->core().StopSending(id, code);
    c->Kick();
  });
}

std::optional<ApplicationErrorCode> StreamImpl::ResetCode() const {
  return c_->core().PeerResetCode(id_);
}
std::optional<ApplicationErrorCode> StreamImpl::StopCode() const {
  return c_->core().PeerStopCode(id_);
}

Status StreamImpl::Close() {
  asio::dispatch(c_->GetExecutor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    Core& core = self->c_->core();
    (void)core.Write(self->id_, {}, true);
    if (!self->read_end_) core.StopSending(self->id_, 0);
    self->c_->Kick();
  });
  return Ok();
}

// The one-way halves ride on the same stream object.
class SendHalf final : public SendStream {
 public:
  explicit SendHalf(std::shared_ptr<StreamImpl> s) : s_(std::move(s)) {}
  StreamId ID() const override { return s_->ID(); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return s_->Write(b); }
  Task<Status> CloseWrite() override { return s_->CloseWrite(); }
  void CancelWrite(ApplicationErrorCode code) override { s_->CancelWrite(code); }
  Status SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }
  std::optional<ApplicationErrorCode> StopCode() const override { return s_->StopCode(); }

 private:
  std::shared_ptr<StreamImpl> s_;
};

class ReceiveHalf final : public ReceiveStream {
 public:
  explicit ReceiveHalf(std::shared_ptr<StreamImpl> s) : s_(std::move(s)) {}
  StreamId ID() const override { return s_->ID(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return s_->Read(b); }
  void CancelRead(ApplicationErrorCode code) override { s_->CancelRead(code); }
  Status SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  std::optional<ApplicationErrorCode> ResetCode() const override { return s_->ResetCode(); }

 private:
  std::shared_ptr<StreamImpl> s_;
};

Task<Result<SendStreamPtr>> ConnImpl::OpenUniStream() {
  auto self = shared_from_this();
  for (;;) {
    if (auto e = EndError()) co_return Fail(*e);
    auto id = core_store_->OpenStream(false);
    if (id) co_return std::make_shared<SendHalf>(std::make_shared<StreamImpl>(self, *id));
    if (!Is(id.error(), ErrTooManyStreams())) co_return Fail(id.error());
    auto why = co_await WaitChange(nullptr);
    if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

Task<Result<ReceiveStreamPtr>> ConnImpl::AcceptUniStream() {
  auto self = shared_from_this();
  for (;;) {
    if (auto id = core_store_->AcceptStream(false))
      co_return std::make_shared<ReceiveHalf>(std::make_shared<StreamImpl>(self, *id));
    if (auto e = EndError()) co_return Fail(*e);
    auto why = co_await WaitChange(nullptr);
    if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(net::PacketConnPtr pc, std::function<ServerOptions()> options,
               std::shared_ptr<RetryValidator> retry)
      : pc_(std::move(pc)),
        options_(std::move(options)),
        retry_(std::move(retry)),
        ex_(pc_->GetExecutor()),
        changed_(ex_),
        reset_key_(32) {
    component::tls::client::RandomBytes(reset_key_);
  }

  void Start() {
    auto self = shared_from_this();
    runtime::Spawn(
        ex_, [self] { return self->ReadLoop(); }, "quic listener");
  }

  net::Task<Result<ConnectionPtr>> Accept() override {
    auto self = shared_from_this();
    for (;;) {
      std::erase_if(pending_, [](const std::shared_ptr<ConnImpl>& c) {
        return c->Closed().has_value() && !c->core().HandshakeComplete();
      });
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        auto c = *it;
        if (c->core().HandshakeComplete()) {
          pending_.erase(it);
          co_return ConnectionPtr(c);
        }
      }
      if (closed_) co_return Fail(net::ErrClosed());
      auto why = co_await changed_.Wait(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }

  Status Close() override {
    asio::dispatch(ex_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      (void)self->pc_->SetReadDeadline(net::TimePoint(std::chrono::nanoseconds(1)));
      for (auto& [id, c] : self->by_id_) (void)c->CloseWithError(0, "");
      self->changed_.Notify();
    });
    return Ok();
  }

 private:
  Task<void> ReadLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) {
        closed_ = true;
        changed_.Notify();
        co_return;
      }
      std::span<uint8_t> d(buf.data(), r->n);
      auto h = wire::ParseHeader(d, 8);
      if (!h) continue;
      // (Short headers and Version Negotiation packets show version 0.)
      if (h->version != 0 && !wire::IsSupportedVersion(h->version)) {
        // A version this side does not speak, in a datagram large enough to be a first flight:
        // answer with the versions it does speak (never more than one small packet per datagram).
        if (d.size() >= 1200) {
          std::vector<uint8_t> vn;
          const uint32_t versions[] = {wire::kVersion1, wire::kVersion2};
          wire::AppendVersionNegotiation(vn, h->scid, h->dcid, versions);
          (void)co_await pc_->WriteTo(vn, *r->addr);
        }
        continue;
      }
      Bytes dcid(h->dcid.begin(), h->dcid.end());
      auto it = by_id_.find(dcid);
      std::shared_ptr<ConnImpl> c;
      if (it != by_id_.end()) {
        c = it->second;
      } else if (h->type == wire::PacketType::kInitial && d.size() >= 1200 && !closed_) {
        ServerOptions o = options_();
        o.stateless_reset_key = reset_key_;
        Bytes original_dcid = dcid;
        if (retry_) {
          // Only a token that comes back from the client's address starts a connection; without
          // one (or with one that does not check, such as a stale one) the client gets a Retry.
          const std::string from = r->addr->String();
          auto proven = retry_->Check(*h, from);
          if (!proven) {
            auto packet = retry_->MakeRetry(*h, from);
            if (packet) (void)co_await pc_->WriteTo(*packet, *r->addr);
            continue;
          }
          o.retry_source_connection_id = std::move(proven->retry_scid);
          original_dcid = std::move(proven->original_dcid);
        }
        c = std::make_shared<ConnImpl>(pc_, r->addr, std::move(o), original_dcid, h->scid);
        if (!c->Start()) continue;
        by_id_[dcid] = c;
        by_id_[c->core().SourceConnectionId()] = c;
        pending_.push_back(c);
      } else {
        // A short-header packet for a connection this listener does not know (its state lost, or
        // never there): a stateless reset tells the peer, if it holds the ID's token.
        if (h->type == wire::PacketType::kOneRtt && !closed_) {
          if (auto reset = MakeStatelessReset(reset_key_, h->dcid, d.size())) {
            (void)co_await pc_->WriteTo(*reset, *r->addr);
          }
        }
        continue;
      }
      c->Deliver(d, r->addr);
      // The connection's further IDs route to it as well.
      for (auto& id : c->core().ConnectionIds()) by_id_.emplace(std::move(id), c);
      // Connections that ended leave the table.
      for (auto e = by_id_.begin(); e != by_id_.end();) {
        e = e->second->Closed() ? by_id_.erase(e) : std::next(e);
      }
      changed_.Notify();
    }
  }

  net::PacketConnPtr pc_;
  std::function<ServerOptions()> options_;
  std::shared_ptr<RetryValidator> retry_;
  net::Executor ex_;
  Event changed_;
  Bytes reset_key_;  // stateless reset tokens of every connection here derive from it
  std::map<Bytes, std::shared_ptr<ConnImpl>> by_id_;
  std::vector<std::shared_ptr<ConnImpl>> pending_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Listener> Listen(net::PacketConnPtr pc, std::function<ServerOptions()> options,
                                 std::shared_ptr<RetryValidator> retry) {
  auto l = std::make_shared<ListenerImpl>(std::move(pc), std::move(options), std::move(retry));
  l->Start();
  return l;
}

net::Task<Result<ConnectionPtr>> Dial(net::PacketConnPtr pc, net::NetAddrPtr remote,
                                      ClientOptions options) {
  const uint32_t version = options.version;
  auto c = std::make_shared<ConnImpl>(std::move(pc), std::move(remote), std::move(options));
  c->version_ = version;
  if (auto s = c->Start(); !s) co_return Fail(s.error());
  if (c->core().EarlyDataOffered()) co_return ConnectionPtr(c);
  auto hs = co_await c->HandshakeComplete();
  if (!hs) {
    (void)c->CloseWithError(0, "");
    co_return Fail(hs.error());
  }
  co_return ConnectionPtr(c);
}

}  // namespace orvane::transport::quic::endpoint
