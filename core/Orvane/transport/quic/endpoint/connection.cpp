#include "transport/quic/endpoint/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <mutex>

#include "common/net/datagram_codec.h"
#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "transport/quic/io/batch_socket.h"
#include "transport/quic/io/datagram_codec.h"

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

// Datagrams a connection or listener reads before it sends: what is queued goes to the cores
// first, so that one acknowledgement answers the run, but no run keeps the peer waiting long.
constexpr size_t kMaxDatagramsPerRun = 64;

Error WaitError(OpDeadline::Reason why) {
  return why == OpDeadline::Reason::kDeadline ? net::ErrDeadlineExceeded() : net::ErrCanceled();
}

// Whether the calling thread is the one that runs ex (a worker loop's or a pool's executor). An
// executor of another kind counts as the caller's own: it has nothing to compare with.
bool RunningIn(const net::Executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));
  if (auto* io = ex.target<Tracked>()) return io->running_in_this_thread();
  if (auto* pool = ex.target<asio::thread_pool::executor_type>()) {
    return pool->running_in_this_thread();
  }
  return true;
}

// A connection's operations run on its executor, whatever thread the caller is on: the task is
// awaited there (in place when the caller is there already) and the caller resumes on its own.
template <class T>
Task<T> OnExecutor(net::Executor ex, Task<T> task) {
  if (RunningIn(ex)) co_return co_await std::move(task);
  co_return co_await runtime::AwaitOn(std::move(ex), std::move(task));
}

// The connection's state: held by whatever touches the core, on the executor or not (a few
// calls answer at once and so cannot move to the executor). Never held across a suspension.
using StateMutex = std::recursive_mutex;
using Locked = std::lock_guard<StateMutex>;

class ConnImpl;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> c, StreamId id);
  StreamId ID() const override { return id_; }
  net::Executor GetExecutor() const override;
  // The operations run on the connection's executor (see OnExecutor).
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    return OnExecutor(GetExecutor(), ReadHere(b));
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return OnExecutor(GetExecutor(), WriteHere(b));
  }
  Task<Status> CloseWrite() override { return OnExecutor(GetExecutor(), CloseWriteHere()); }
  void CancelWrite(ApplicationErrorCode code) override;
  void CancelRead(ApplicationErrorCode code) override;
  std::optional<ApplicationErrorCode> ResetCode() const override;
  std::optional<ApplicationErrorCode> StopCode() const override;
  Task<void> WaitSendEnded() override { return OnExecutor(GetExecutor(), WaitSendEndedHere()); }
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
  Task<Result<size_t>> ReadHere(std::span<uint8_t> b);
  Task<Result<size_t>> WriteHere(std::span<const uint8_t> b);
  Task<Status> CloseWriteHere();
  Task<void> WaitSendEndedHere();

  std::shared_ptr<ConnImpl> c_;
  StreamId id_;
  OpDeadline rd_, wr_;
  bool closed_ = false;
  bool read_end_ = false;
  bool write_end_ = false;  // FIN queued or the sending side abandoned (on the executor)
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
    UseSocket(o.segmentation_offload, true);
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
        changed_(ex_),
        linger_(true) {
    UseSocket(o.segmentation_offload, false);
    version_ = o.version;
    core_store_.emplace(std::move(o), dcid, scid);
  }

  Status Start() {
    if (!clock_) return Fail(ErrNoClock());
    Locked lk(mu_);
    if (auto s = core_store_->Start(Now()); !s) return s;
    auto self = shared_from_this();
    if (owns_reader_) {
      if (routes_) {
        // Every socket of the route is read here, each by a batched reader of its own; a route
        // that is read already keeps its own reads (and sends still go batched).
        std::weak_ptr<ConnImpl> weak = self;
        const bool taken = routes_->TakeReads([weak](net::PacketConnPtr pc) {
          if (auto c = weak.lock()) c->ReadSocket(std::move(pc));
        });
        if (!taken) {
          runtime::Spawn(
              ex_, [self] { return self->ReadLoop(); }, "quic read");
        }
      } else if (batch_) {
        auto r = std::make_shared<Reader>(pc_, udp_, codecs_, offload_);
        readers_.push_back(r);
        runtime::Spawn(
            ex_, [self, r] { return self->BatchReadLoop(r); }, "quic read");
      } else {
        runtime::Spawn(
            ex_, [self] { return self->ReadLoop(); }, "quic read");
      }
    }
    Pump();
    return Ok();
  }

  // One datagram from the listener, sent from `from`; Delivered() follows a run of them. Returns
  // whether a packet of it opened.
  bool Deliver(std::span<uint8_t> d, net::NetAddrPtr from) {
    Locked lk(mu_);
    stats_.packets_received++;
    stats_.bytes_received += d.size();
    // A client that moved is answered where it speaks from now, once its packets there open.
    const bool new_path = remote_ && from && remote_->String() != from->String();
    const bool opened = core_store_->OnDatagram(d, Now(), new_path);
    if (opened && from && new_path) SetRemote(std::move(from));
    return opened;
  }
  // The same from the listener's batched reads: the address as the socket gave it.
  bool Deliver(std::span<uint8_t> d, const io::SocketAddress& from) {
    Locked lk(mu_);
    stats_.packets_received++;
    stats_.bytes_received += d.size();
    const bool new_path = remote_ && !(from == remote_sa_);
    const bool opened = core_store_->OnDatagram(d, Now(), new_path);
    if (opened && new_path) SetRemote(netip::UDPAddrFrom(from.ToAddrPort()));
    return opened;
  }
  // A listener's connection dropped before its handshake completed: it ends without another
  // packet sent, and its timer stops.
  void Abandon(std::string reason) {
    Locked lk(mu_);
    if (finished_) return;
    finished_ = true;
    if (!core_store_->Closed()) core_store_->Close(false, 0, std::move(reason));
    timer_->Cancel();
    changed_.Notify();
  }
  // A listener's connection: called (on the executor, after the call that ended it) once the
  // connection has ended, so that the listener forgets it at once.
  std::function<void()> on_finished;
  // A listener's connection that sent its close and stays for its closing period (see
  // Core::ClosingUntil): called once it entered the period, so that the listener counts it no
  // more but keeps routing its IDs here until on_finished.
  std::function<void()> on_closing;
  // Ends the closing period now (the listener reads no more, so nothing could be answered); a
  // connection still open ends as soon as its close has gone.
  void StopLingering() {
    Locked lk(mu_);
    linger_ = false;
    if (core_store_->Closed() && !finished_ && !flushing_) Pump();
  }
  // Whether the connection has not finished (it may be in its closing period).
  bool Running() const {
    Locked lk(mu_);
    return !finished_;
  }
  // The listener's own records of this connection (used on the executor only): its place in the
  // order of connections waiting for their handshake, and the IDs that route to it.
  uint64_t listener_seq = 0;
  bool listed = false;
  bool closing = false;  // in its closing period: no longer counted, its IDs still routed
  std::vector<Bytes> routed_ids;
  // The listener's read queue is empty for now: acknowledgements and data go.
  void Delivered() {
    Pump();
    changed_.Notify();
  }

  // core() is used with Mutex() held.
  Core& core() { return *core_store_; }
  StateMutex& Mutex() const { return mu_; }
  // A JLS listener's copy of what the client sent before its hello was read.
  std::vector<Bytes> jls_record;
  Time Now() const { return ToTime(clock_->Now()); }
  const clock::ClockPtr& Clock() const { return clock_; }
  // Something changed for the tasks: wake every waiter, and send what can go once the caller
  // has yielded (so that a run of changes leaves in one flush).
  void Kick() {
    if (!RunningIn(ex_)) {
      asio::post(ex_, [self = shared_from_this()] { self->Kick(); });
      return;
    }
    changed_.Notify();
    if (pump_posted_) return;
    pump_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->pump_posted_ = false;
      self->Pump();
    });
  }
  Task<OpDeadline::Reason> WaitChange(OpDeadline* d) { return changed_.Wait(d); }
  std::optional<Error> EndError() const {
    Locked lk(mu_);
    const auto& closed = core_store_->Closed();
    if (!closed) return std::nullopt;
    if (core_store_->VersionRefused()) return ErrVersionNegotiation();
    if (closed->application) return ErrApplicationClosed();
    // A peer that ended the handshake says which TLS alert and why.
    if (closed->remote && closed->code >= 0x100 && closed->code <= 0x1ff) {
      return Errorf("%w: the peer's TLS alert %d: %s", ErrConnectionLost(), static_cast<int>(closed->code - 0x100),
                    closed->reason);
    }
    return ErrConnectionLost();
  }

  // Connection
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<StreamPtr>> OpenStream() override { return OnExecutor(ex_, OpenStreamHere()); }
  Task<Result<StreamPtr>> OpenStreamHere() {
    auto self = shared_from_this();
    for (;;) {
      auto s = TryOpenStream();
      if (s || !Is(s.error(), ErrTooManyStreams())) co_return s;
      auto why = co_await WaitChange(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Result<StreamPtr> TryOpenStream() override {
    Locked lk(mu_);
    if (auto e = EndError()) return Fail(*e);
    auto id = core_store_->OpenStream(true);
    if (!id) return Fail(id.error());
    return std::make_shared<StreamImpl>(shared_from_this(), *id);
  }
  Task<Result<SendStreamPtr>> OpenUniStream() override {
    return OnExecutor(ex_, OpenUniStreamHere());
  }
  Task<Result<SendStreamPtr>> OpenUniStreamHere();
  Task<Result<StreamPtr>> AcceptStream() override { return OnExecutor(ex_, AcceptStreamHere()); }
  Task<Result<StreamPtr>> AcceptStreamHere() {
    auto self = shared_from_this();
    for (;;) {
      {
        Locked lk(mu_);
        if (auto id = core_store_->AcceptStream(true))
          co_return std::make_shared<StreamImpl>(self, *id);
      }
      if (auto e = EndError()) co_return Fail(*e);
      auto why = co_await WaitChange(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Task<Result<ReceiveStreamPtr>> AcceptUniStream() override {
    return OnExecutor(ex_, AcceptUniStreamHere());
  }
  Task<Result<ReceiveStreamPtr>> AcceptUniStreamHere();

  Status SendDatagram(std::span<const uint8_t> payload) override {
    Locked lk(mu_);
    if (auto e = EndError()) return Fail(*e);
    if (!State().datagrams) return Fail(ErrDatagramUnsupported());
    if (payload.size() > State().max_datagram_payload) return Fail(ErrDatagramTooLarge());
    if (auto s = core_store_->SendDatagram(payload); !s) return s;
    Kick();
    return Ok();
  }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    return OnExecutor(ex_, ReceiveDatagramHere());
  }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagramHere() {
    auto self = shared_from_this();
    for (;;) {
      {
        Locked lk(mu_);
        if (auto d = core_store_->ReceiveDatagram()) co_return std::move(*d);
      }
      if (auto e = EndError()) co_return Fail(*e);
      auto why = co_await WaitChange(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Task<Status> HandshakeComplete() override { return OnExecutor(ex_, HandshakeCompleteHere()); }
  Task<Status> HandshakeCompleteHere() {
    auto self = shared_from_this();
    for (;;) {
      {
        Locked lk(mu_);
        if (core_store_->HandshakeComplete()) co_return Ok();
        if (auto e = EndError()) {
          Error err = *e;
          if (core_store_->Closed() && !core_store_->Closed()->reason.empty() &&
              !core_store_->VersionRefused()) {
            err = Errorf("%w: %s", *e, core_store_->Closed()->reason);
          }
          co_return Fail(err);
        }
      }
      auto why = co_await WaitChange(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Status CloseWithError(ApplicationErrorCode code, std::string_view reason) override {
    asio::dispatch(ex_, [self = shared_from_this(), code, r = std::string(reason)] {
      Locked lk(self->mu_);
      self->core_store_->Close(true, code, r);
      self->Kick();
    });
    return Ok();
  }
  std::optional<CloseReason> Closed() const override {
    Locked lk(mu_);
    const auto& c = core_store_->Closed();
    if (!c) return std::nullopt;
    return CloseReason{c->application, c->remote, c->code, c->reason};
  }
  ConnectionState State() const override {
    Locked lk(mu_);
    ConnectionState st;
    st.handshake_complete = core_store_->HandshakeComplete();
    st.used_0rtt = core_store_->EarlyDataAccepted();
    st.ech_accepted = core_store_->ECHAccepted();
    st.version = version_;
    st.alpn = core_store_->NegotiatedProtocol();
    st.server_name = server_name_;
    st.jls_user = core_store_->JlsUser();
    const auto& peer = core_store_->PeerParameters();
    st.datagrams =
        st.handshake_complete && ours_datagrams_ && peer.max_datagram_frame_size.has_value();
    // One datagram frame must fit a packet with its short header and tag (see DatagramRoom).
    st.max_datagram_payload =
        st.datagrams ? std::min<size_t>(*peer.max_datagram_frame_size, core_store_->DatagramRoom()) : 0;
    return st;
  }
  ConnectionStats Stats() const override {
    Locked lk(mu_);
    ConnectionStats s = stats_;
    s.timer_expiries = wakeups_;
    const auto& rtt = core_store_->Recovery().Rtt();
    s.min_rtt = rtt.MinRTT();
    s.smoothed_rtt = rtt.SmoothedRTT();
    s.latest_rtt = rtt.LatestRTT();
    s.packets_lost = core_store_->PacketsLost();
    s.path_mtu = core_store_->LargestDatagram();
    return s;
  }
  Result<Bytes> ExportKeyingMaterial(std::span<const uint8_t> label,
                                     std::span<const uint8_t> context,
                                     size_t length) const override {
    Locked lk(mu_);
    return core_store_->ExportKeyingMaterial(label, context, length);
  }
  net::NetAddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override {
    Locked lk(mu_);
    return remote_;
  }
  void SetCongestionControl(congestion::CongestionControlPtr cc) override {
    auto holder = std::make_shared<congestion::CongestionControlPtr>(std::move(cc));
    asio::dispatch(ex_, [self = shared_from_this(), holder] {
      Locked lk(self->mu_);
      self->core_store_->SetCongestionController(std::move(*holder));
    });
  }

  uint32_t version_ = wire::kVersion1;

 private:
  // Batched I/O where the packet connection is a UDP socket itself or datagram codecs over one
  // (another wrapper may change the bytes in ways only its own calls know, so it keeps those).
  // A packet connection that offers its routes (port hopping) is used through them: sends go to
  // the route's socket and address of the moment, and each of its sockets is read here.
  void UseSocket(bool offload, bool reader) {
    offload_ = offload && reader;
    if (auto* routes = dynamic_cast<net::PacketRoutes*>(pc_.get()); routes && reader) {
      if (!FollowRoute(routes->SendRoute(), offload)) return;
      routes_ = routes;
      return;
    }
    io::CodecChain chain;
    auto* udp = chain.Find(pc_);
    if (!udp || !udp->Socket().is_open()) return;
    boost::system::error_code ec;
    const auto local = udp->Socket().local_endpoint(ec);
    if (ec) return;
    udp_ = udp;
    codecs_ = std::move(chain);
    ipv6_socket_ = local.address().is_v6();
    batch_.emplace(udp->Socket().native_handle(), io::Offload{offload, offload && reader});
    if (remote_) SetRemote(remote_);
  }
  void SetRemote(net::NetAddrPtr to) {
    remote_ = std::move(to);
    if (routes_) return;  // the route says where datagrams go
    if (auto ap = remote_->GetAddrPort()) remote_sa_ = io::SocketAddress::From(*ap, ipv6_socket_);
  }
  // Sends go through the route's socket from now on (a datagram encoded for the one before may
  // leave through it: every socket of a route carries the same codecs). False, with nothing
  // changed, when the route's socket cannot be batched on.
  bool FollowRoute(net::PacketRoutes::Route r, bool offload) {
    io::CodecChain chain;
    auto* udp = chain.Find(r.via);
    if (!udp || !udp->Socket().is_open()) return false;
    boost::system::error_code ec;
    const auto local = udp->Socket().local_endpoint(ec);
    if (ec) return false;
    udp_ = udp;
    codecs_ = std::move(chain);
    ipv6_socket_ = local.address().is_v6();
    batch_.emplace(udp->Socket().native_handle(), io::Offload{offload, false});
    remote_sa_ = io::SocketAddress::From(r.to, ipv6_socket_);
    route_ = std::move(r);
    return true;
  }
  // The route moved on (a hop): sends follow it.
  void FollowRoute() {
    if (!routes_) return;
    auto r = routes_->SendRoute();
    if (r.serial != route_.serial) (void)FollowRoute(std::move(r), batch_->Offloads().gso);
  }

  // Sends what can go, then arms the timer for the core's next deadline; once the connection has
  // ended (its last packet sent), stops.
  void Pump() {
    Locked lk(mu_);
    if (finished_) return;
    if (batch_) {
      FlushBatched();
    } else if (!flushing_) {
      flushing_ = true;
      flush_again_ = true;
      runtime::Spawn(
          ex_, [self = shared_from_this()] { return self->Flush(); }, "quic send");
      return;  // the flush pumps again when it is done
    } else {
      flush_again_ = true;
      return;
    }
    AfterFlush();
  }
  void AfterFlush() {
    if (core_store_->Closed()) {
      if (!Lingering()) {
        Finish();
        return;
      }
      if (!closing_told_) {
        closing_told_ = true;
        changed_.Notify();
        if (on_closing) asio::post(ex_, std::move(on_closing));
      }
    }
    ArmTimer();
  }
  // In the closing period: a server connection whose close went and whose socket still works.
  bool Lingering() const {
    const Time until = core_store_->ClosingUntil();
    return linger_ && !socket_failed_ && !until.IsZero() && Now() < until;
  }
  void Finish() {
    if (finished_) return;
    finished_ = true;
    // Stop the reader: the socket is the caller's to close.
    if (owns_reader_) {
      if (!readers_.empty()) {
        for (auto& w : readers_) {
          if (auto r = w.lock()) r->stop.emit(asio::cancellation_type::terminal);
        }
      } else {
        (void)pc_->SetReadDeadline(net::TimePoint(std::chrono::nanoseconds(1)));
      }
    }
    timer_->Cancel();
    changed_.Notify();
    on_closing = nullptr;
    if (on_finished) asio::post(ex_, std::move(on_finished));
  }

  // The timer is moved only when the deadline comes earlier than the one armed; a wake-up before
  // the core's deadline (it moved later meanwhile) arms the timer again without running it.
  void ArmTimer() {
    const Time t = core_store_->NextTimeout();
    if (t.IsZero() || (!armed_.IsZero() && armed_ <= t)) return;
    armed_ = t;
    timer_->AsyncWait(FromTime(t), [self = shared_from_this(), t](boost::system::error_code ec) {
      if (ec || self->armed_ != t) return;  // superseded by an earlier deadline, or stopped
      Locked lk(self->mu_);
      self->armed_ = Time::Zero();
      if (self->finished_) return;
      const Time now = self->Now();
      const Time due = self->core_store_->NextTimeout();
      if (!due.IsZero() && due <= now) {
        ++self->wakeups_;
        self->core_store_->OnTimeout(now);
      }
      self->Pump();
      self->changed_.Notify();
    });
  }

  void SocketFailed(const std::string& what) {
    socket_failed_ = true;
    if (!core_store_->Closed()) core_store_->Close(false, 0, "socket: " + what);
  }

  // Builds datagrams into the send batch and sends each batch in one call. Returns when the core
  // has nothing more, or the socket is full (a wait for it to drain flushes again).
  void FlushBatched() {
    if (write_blocked_) return;
    if (!SendQueued()) return;
    // Room for the largest datagram the core may build (see NextDatagramInto), behind what the
    // codecs put in front of it.
    const size_t overhead = codecs_.Overhead();
    const size_t largest = std::max<size_t>(core_store_->LargestDatagram(), 1200) + 8 + overhead;
    for (;;) {
      if (!send_batch_.HasRoom(largest) && !SendQueued()) return;
      // Built in place, in the batch's buffer.
      auto room = send_batch_.Room(largest);
      const size_t n = core_store_->NextDatagramInto(Now(), room.subspan(overhead));
      if (n == 0) break;
      stats_.packets_sent++;
      stats_.bytes_sent += n;
      if (!send_batch_.Commit(n + overhead)) {
        // Longer than the batch's segments: it starts the next batch.
        held_.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n + overhead));
        if (!codecs_.Empty()) {
          const std::span<uint8_t> one(held_);
          codecs_.Encode({&one, 1});
        }
        if (!SendQueued()) return;
      }
    }
    (void)SendQueued();
  }
  // The codecs encode the datagrams of the batch that they have not seen yet, in one call each.
  void EncodeQueued() {
    if (codecs_.Empty() || encoded_ >= send_batch_.Count()) return;
    encode_run_.clear();
    for (size_t i = encoded_; i < send_batch_.Count(); ++i) {
      encode_run_.push_back(send_batch_.MutableDatagram(i));
    }
    codecs_.Encode(encode_run_);
    encoded_ = send_batch_.Count();
  }
  // Sends the batch (and a datagram held back for the next one); false when the socket is full.
  bool SendQueued() {
    FollowRoute();
    while (!send_batch_.Empty() || !held_.empty()) {
      if (send_batch_.Empty()) {
        send_batch_.Append(held_);  // encoded when it was held back
        held_.clear();
        encoded_ = send_batch_.Count();
      }
      if (!udp_->Socket().is_open()) {
        SocketFailed(net::ErrClosed().Text());
        send_batch_.Clear();
        held_.clear();
        encoded_ = 0;
        return true;
      }
      EncodeQueued();
      int err = 0;
      switch (batch_->Send(send_batch_, remote_sa_, &err)) {
        case io::BatchSocket::Outcome::kDone:
          encoded_ = 0;
          break;
        case io::BatchSocket::Outcome::kWouldBlock:
          encoded_ = send_batch_.Count();  // what is left was encoded
          WaitWritable();
          return false;
        case io::BatchSocket::Outcome::kError:
          encoded_ = 0;
          SocketFailed(std::error_code(err, std::system_category()).message());
          break;
      }
    }
    return true;
  }
  void WaitWritable() {
    write_blocked_ = true;
    // (The route's socket is held while it is waited for: a hop may retire and close it.)
    udp_->Socket().async_wait(asio::ip::udp::socket::wait_write,
                              [self = shared_from_this(), via = route_.via,
                               udp = udp_](boost::system::error_code ec) {
                                Locked lk(self->mu_);
                                self->write_blocked_ = false;
                                if (ec && !self->Retired(udp)) self->SocketFailed(ec.message());
                                self->Pump();
                                self->changed_.Notify();
                              });
  }
  // Whether udp is a socket the route has left (it closes those): it ends its reads and waits
  // quietly.
  bool Retired(const net::UDPConn* udp) {
    if (!routes_) return false;
    FollowRoute();
    return udp != udp_;
  }

  // One socket read with batched calls: its codecs and receive buffers, the datagrams of a read
  // that they decode (reused), and the signal that stops the read when the connection ends.
  struct Reader {
    Reader(net::PacketConnPtr pc, net::UDPConn* u, const io::CodecChain& c, bool coalesce)
        : keep(std::move(pc)), udp(u), codecs(c),
          batch(u->Socket().native_handle(), io::Offload{false, coalesce}) {}
    net::PacketConnPtr keep;  // udp lives as long as this
    net::UDPConn* udp;
    io::CodecChain codecs;
    io::BatchSocket batch;
    std::vector<std::span<uint8_t>> decode_run;
    asio::cancellation_signal stop;
  };
  // A socket of the route joined: it is read from now on, until the route retires and closes it.
  void ReadSocket(net::PacketConnPtr pc) {
    Locked lk(mu_);
    if (finished_) return;
    io::CodecChain chain;
    auto* udp = chain.Find(pc);
    if (!udp || !udp->Socket().is_open()) return;
    std::erase_if(readers_, [](const std::weak_ptr<Reader>& w) { return w.expired(); });
    auto r = std::make_shared<Reader>(std::move(pc), udp, chain, offload_);
    readers_.push_back(r);
    runtime::Spawn(
        ex_, [self = shared_from_this(), r] { return self->BatchReadLoop(r); }, "quic read");
  }

  // Reads what is queued in as few calls as the kernel allows, hands every datagram to the core,
  // and only then sends: acknowledgements and data go once the queue is empty.
  Task<void> BatchReadLoop(std::shared_ptr<Reader> r) {
    auto& sock = r->udp->Socket();
    auto& decode_run = r->decode_run;
    for (;;) {
      int err = 0, n = 0;
      bool any = false, ended = false;
      size_t run = 0;
      {
        Locked lk(mu_);
        while (run < kMaxDatagramsPerRun && !core_store_->Closed()) {
          if (!sock.is_open()) {
            err = EBADF;
            n = -1;
            break;
          }
          const Time now = Now();
          n = r->batch.Receive(
              [&](std::span<uint8_t> d, const io::SocketAddress&) {
                if (!r->codecs.Empty()) {
                  decode_run.push_back(d);
                  return;
                }
                stats_.packets_received++;
                stats_.bytes_received += d.size();
                core_store_->OnDatagram(d, now);
              },
              &err);
          if (!decode_run.empty()) {
            // The read's datagrams are decoded in one call per codec, in the socket's buffer.
            r->codecs.Decode(decode_run);
            for (auto d : decode_run) {
              if (d.empty()) continue;
              stats_.packets_received++;
              stats_.bytes_received += d.size();
              core_store_->OnDatagram(d, now);
            }
            decode_run.clear();
          }
          if (n > 0) {
            any = true;
            run += static_cast<size_t>(n);
            continue;
          }
          if (n < 0 || err == EAGAIN || err == EWOULDBLOCK) break;
        }
        if (n < 0 && Retired(r->udp)) {
          if (any) Pump();
          co_return;
        }
        if (n < 0) SocketFailed(std::error_code(err, std::system_category()).message());
        if (any || n < 0) {
          Pump();
          changed_.Notify();
        }
        ended = n < 0 || core_store_->Closed();
        // A connection that ended reads no more.
        if (ended) Pump();
      }
      if (ended) co_return;
      if (n > 0) {
        // More may be queued: read on once the others on this executor had their turn.
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
      auto [ec] = co_await sock.async_wait(
          asio::ip::udp::socket::wait_read,
          asio::bind_cancellation_slot(r->stop.slot(), asio::as_tuple(asio::use_awaitable)));
      if (ec) {
        // Stopped (the connection ended) or the socket closed under it.
        Locked lk(mu_);
        if (Retired(r->udp)) co_return;
        SocketFailed(ec == asio::error::operation_aborted ? net::ErrClosed().Text() : ec.message());
        Pump();
        co_return;
      }
    }
  }

  Task<void> ReadLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      Locked lk(mu_);
      if (!r) {
        SocketFailed(r.error().Text());
        Kick();
        co_return;
      }
      stats_.packets_received++;
      stats_.bytes_received += r->n;
      core_store_->OnDatagram(std::span(buf).first(r->n), Now());
      Pump();
      changed_.Notify();
      if (core_store_->Closed()) {
        // A connection that ended reads no more.
        Kick();
        co_return;
      }
    }
  }
  // The plain path: one datagram per write, awaited.
  // (The datagram is built into the core's buffer, which only this task writes, so the write
  // goes without the lock.)
  Task<void> Flush() {
    for (;;) {
      {
        Locked lk(mu_);
        if (!flush_again_) break;
        flush_again_ = false;
      }
      for (;;) {
        std::span<const uint8_t> d;
        net::NetAddrPtr to;
        {
          Locked lk(mu_);
          if (finished_) break;  // dropped without a word (Abandon)
          d = core_store_->NextDatagramView(Now());
          if (d.empty()) break;
          stats_.packets_sent++;
          stats_.bytes_sent += d.size();
          to = remote_;
        }
        auto w = co_await pc_->WriteTo(d, *to);
        if (!w) {
          Locked lk(mu_);
          SocketFailed(w.error().Text());
        }
      }
    }
    Locked lk(mu_);
    flushing_ = false;
    AfterFlush();
    changed_.Notify();
  }

  mutable StateMutex mu_;  // see StateMutex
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
  bool pump_posted_ = false;
  bool finished_ = false;
  // A server connection stays for its closing period (until StopLingering or a socket failure).
  bool linger_ = false, socket_failed_ = false, closing_told_ = false;
  Time armed_;  // the deadline the timer waits for (zero: none)
  uint64_t wakeups_ = 0;  // timer expiries, for the idle test
  ConnectionStats stats_;
  // Batched I/O on the UDP socket (udp_ and codecs_ point into pc_, or into the route's socket
  // that route_ holds).
  net::UDPConn* udp_ = nullptr;
  io::CodecChain codecs_;
  net::PacketRoutes* routes_ = nullptr;  // pc_ itself, when it offers its routes
  net::PacketRoutes::Route route_;
  bool offload_ = false;  // the readers ask for coalesced receives
  std::vector<std::weak_ptr<Reader>> readers_;
  bool ipv6_socket_ = false;
  std::optional<io::BatchSocket> batch_;
  io::SendBatch send_batch_;
  Bytes held_;
  // With a codec: how many datagrams at the front of send_batch_ it encoded already, and the
  // spans of a run it encodes (reused).
  size_t encoded_ = 0;
  std::vector<std::span<uint8_t>> encode_run_;
  io::SocketAddress remote_sa_;
  bool write_blocked_ = false;
};

StreamImpl::StreamImpl(std::shared_ptr<ConnImpl> c, StreamId id)
    : c_(std::move(c)), id_(id), rd_(c_->GetExecutor(), c_->Clock()), wr_(c_->GetExecutor(), c_->Clock()) {}

net::Executor StreamImpl::GetExecutor() const { return c_->GetExecutor(); }
net::NetAddrPtr StreamImpl::LocalAddr() const { return c_->LocalAddr(); }
net::NetAddrPtr StreamImpl::RemoteAddr() const { return c_->RemoteAddr(); }

Task<Result<size_t>> StreamImpl::ReadHere(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    if (rd_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    if (b.empty()) co_return 0;
    {
      Locked lk(c_->Mutex());
      Core& core = c_->core();
      bool fin = false;
      size_t n = core.Read(id_, b, &fin, c_->Now());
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
    }
    auto why = co_await c_->WaitChange(&rd_);
    if (why != OpDeadline::Reason::kNone) co_return Fail(WaitError(why));
  }
}

Task<Result<size_t>> StreamImpl::WriteHere(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  size_t done = 0;
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    {
      Locked lk(c_->Mutex());
      Core& core = c_->core();
      if (core.PeerStopCode(id_)) co_return Fail(ErrStreamStopped());
      if (auto e = c_->EndError()) co_return Fail(*e);
      if (wr_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
      size_t k = std::min(core.Sendable(id_), b.size() - done);
      if (k > 0) {
        if (auto s = core.Write(id_, b.subspan(done, k), false); !s) co_return Fail(s.error());
        done += k;
        c_->Kick();
      }
    }
    if (done == b.size()) co_return done;
    auto why = co_await c_->WaitChange(&wr_);
    if (why != OpDeadline::Reason::kNone) co_return Fail(WaitError(why));
  }
}

Task<Status> StreamImpl::CloseWriteHere() {
  auto self = shared_from_this();
  if (closed_) co_return Fail(net::ErrClosed());
  {
    Locked lk(c_->Mutex());
    if (auto s = c_->core().Write(id_, {}, true); !s) co_return s;
  }
  write_end_ = true;
  c_->Kick();
  co_return Ok();
}

void StreamImpl::CancelWrite(ApplicationErrorCode code) {
  asio::dispatch(c_->GetExecutor(), [self = shared_from_this(), code] {
    self->write_end_ = true;
    Locked lk(self->c_->Mutex());
    self->c_->core().ResetStream(self->id_, code);
    self->c_->Kick();
  });
}

void StreamImpl::CancelRead(ApplicationErrorCode code) {
  asio::dispatch(c_->GetExecutor(), [c = c_, id = id_, code] {
    Locked lk(c->Mutex());
    c->core().StopSending(id, code);
    c->Kick();
  });
}

std::optional<ApplicationErrorCode> StreamImpl::ResetCode() const {
  Locked lk(c_->Mutex());
  return c_->core().PeerResetCode(id_);
}
std::optional<ApplicationErrorCode> StreamImpl::StopCode() const {
  Locked lk(c_->Mutex());
  return c_->core().PeerStopCode(id_);
}

Task<void> StreamImpl::WaitSendEndedHere() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_ || write_end_) co_return;
    {
      Locked lk(c_->Mutex());
      const Core& core = c_->core();
      // A stream the core no longer keeps has ended both ways.
      if (core.PeerStopCode(id_) || !core.HasStream(id_) || c_->EndError()) co_return;
    }
    auto why = co_await c_->WaitChange(nullptr);
    if (why == OpDeadline::Reason::kCanceled) co_return;
  }
}

Status StreamImpl::Close() {
  asio::dispatch(c_->GetExecutor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    Locked lk(self->c_->Mutex());
    Core& core = self->c_->core();
    (void)core.Write(self->id_, {}, true);
    if (!self->read_end_) core.StopSending(self->id_, 0);
    core.Release(self->id_);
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

Task<Result<SendStreamPtr>> ConnImpl::OpenUniStreamHere() {
  auto self = shared_from_this();
  for (;;) {
    if (auto e = EndError()) co_return Fail(*e);
    Result<StreamId> id = Fail(ErrTooManyStreams());
    {
      Locked lk(mu_);
      id = core_store_->OpenStream(false);
    }
    if (id) co_return std::make_shared<SendHalf>(std::make_shared<StreamImpl>(self, *id));
    if (!Is(id.error(), ErrTooManyStreams())) co_return Fail(id.error());
    auto why = co_await WaitChange(nullptr);
    if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

Task<Result<ReceiveStreamPtr>> ConnImpl::AcceptUniStreamHere() {
  auto self = shared_from_this();
  for (;;) {
    {
      Locked lk(mu_);
      if (auto id = core_store_->AcceptStream(false))
        co_return std::make_shared<ReceiveHalf>(std::make_shared<StreamImpl>(self, *id));
    }
    if (auto e = EndError()) co_return Fail(*e);
    auto why = co_await WaitChange(nullptr);
    if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(net::PacketConnPtr pc, std::function<ServerOptions()> options,
               std::shared_ptr<RetryValidator> retry, std::shared_ptr<const JlsUpstream> jls)
      : pc_(std::move(pc)),
        options_(std::move(options)),
        retry_(std::move(retry)),
        jls_(std::move(jls)),
        ex_(pc_->GetExecutor()),
        changed_(ex_),
        reset_key_(32) {
    component::tls::client::RandomBytes(reset_key_);
    const ServerOptions first = options_();
    if (!first.stateless_reset_key.empty()) reset_key_ = first.stateless_reset_key;
    if (first.max_half_open > 0) max_half_open_ = first.max_half_open;
    if (!retry_ && first.clock) load_retry_ = std::make_shared<RetryValidator>(first.clock);
    for (uint32_t v : first.versions) {
      if (wire::IsSupportedVersion(v) && std::find(versions_.begin(), versions_.end(), v) == versions_.end())
        versions_.push_back(v);
    }
    if (versions_.empty()) versions_ = {wire::kVersion1, wire::kVersion2};
  }

  void Start() {
    auto self = shared_from_this();
    io::CodecChain chain;
    auto* udp = chain.Find(pc_);
    if (udp && udp->Socket().is_open()) {
      udp_ = udp;
      codecs_ = std::move(chain);
      batch_.emplace(udp->Socket().native_handle(), io::Offload{false, true});
      runtime::Spawn(
          ex_, [self] { return self->BatchReadLoop(); }, "quic listener");
      return;
    }
    runtime::Spawn(
        ex_, [self] { return self->ReadLoop(); }, "quic listener");
  }

  // Runs on the listener's executor, where the read task changes what it waits for.
  net::Task<Result<ConnectionPtr>> Accept() override { return OnExecutor(ex_, AcceptHere()); }
  net::Task<Result<ConnectionPtr>> AcceptHere() {
    auto self = shared_from_this();
    for (;;) {
      std::erase_if(pending_, [](const std::shared_ptr<ConnImpl>& c) {
        Locked lk(c->Mutex());
        return c->Closed().has_value() && !c->core().HandshakeComplete();
      });
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        auto c = *it;
        if (Locked lk(c->Mutex()); c->core().HandshakeComplete()) {
          pending_.erase(it);
          co_return ConnectionPtr(c);
        }
      }
      if (closed_) co_return Fail(net::ErrClosed());
      auto why = co_await changed_.Wait(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }

  ListenerStats Stats() const override {
    return ListenerStats{connections_.load(std::memory_order_relaxed),
                         half_open_count_.load(std::memory_order_relaxed),
                         relay_count_.load(std::memory_order_relaxed)};
  }

  Status Close() override {
    asio::dispatch(ex_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      (void)self->pc_->SetReadDeadline(net::TimePoint(std::chrono::nanoseconds(1)));
      self->stop_reading_.emit(asio::cancellation_type::terminal);
      for (auto& [id, c] : self->by_id_) (void)c->CloseWithError(0, "");
      self->StopLingering();
      for (auto& [key, r] : self->relays_) {
        r->dead = true;
        if (r->up) (void)r->up->Close();
      }
      self->changed_.Notify();
    });
    return Ok();
  }

 private:
  // Where a datagram came from: the socket's address form (batched reads) or the packet
  // connection's; the other is made when needed.
  struct From {
    const io::SocketAddress* sa = nullptr;
    net::NetAddrPtr addr;
    const net::NetAddrPtr& Addr() {
      if (!addr && sa) addr = netip::UDPAddrFrom(sa->ToAddrPort());
      return addr;
    }
  };

  // The plain path: one datagram per read.
  Task<void> ReadLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) {
        closed_ = true;
        StopLingering();
        changed_.Notify();
        co_return;
      }
      From from{nullptr, r->addr};
      Route(std::span<uint8_t>(buf.data(), r->n), from);
      co_await AfterRun();
    }
  }

  // Batched reads: every datagram queued is routed before any connection sends.
  Task<void> BatchReadLoop() {
    auto& sock = udp_->Socket();
    for (;;) {
      int err = 0, n = 0;
      for (size_t run = 0; run < kMaxDatagramsPerRun;) {
        if (!sock.is_open() || closed_) {
          n = -1;
          break;
        }
        n = batch_->Receive(
            [&](std::span<uint8_t> d, const io::SocketAddress& sa) {
              if (!codecs_.Empty()) {
                decode_run_.push_back(d);
                decode_from_.push_back(&sa);
                return;
              }
              From from{&sa, nullptr};
              Route(d, from);
            },
            &err);
        if (!decode_run_.empty()) {
          // Decoded in one call, in the socket's buffer (valid until the next read).
          codecs_.Decode(decode_run_);
          for (size_t i = 0; i < decode_run_.size(); ++i) {
            if (decode_run_[i].empty()) continue;
            From from{decode_from_[i], nullptr};
            Route(decode_run_[i], from);
          }
          decode_run_.clear();
          decode_from_.clear();
        }
        if (n > 0) {
          run += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 || err == EAGAIN || err == EWOULDBLOCK) break;
      }
      co_await AfterRun();
      if (n < 0) {
        closed_ = true;
        StopLingering();
        changed_.Notify();
        co_return;
      }
      if (n > 0) {
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
      auto [ec] = co_await sock.async_wait(
          asio::ip::udp::socket::wait_read,
          asio::bind_cancellation_slot(stop_reading_.slot(), asio::as_tuple(asio::use_awaitable)));
      if (ec || closed_) {
        closed_ = true;
        StopLingering();
        changed_.Notify();
        co_return;
      }
    }
  }

  // After a run of datagrams: the connections that got some send, the table learns their new
  // IDs and forgets those that ended, and the answers without a connection go out.
  Task<void> AfterRun() {
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto& c : touched) {
      c->Delivered();
      if (!c->listed) continue;  // ended meanwhile
      // The connection's further IDs route to it as well.
      std::vector<Bytes> ids;
      bool ended = false, complete = false;
      {
        Locked lk(c->Mutex());
        ids = c->core().ConnectionIds();
        ended = c->core().Closed().has_value();
        complete = c->core().HandshakeComplete();
      }
      if (ended) {
        // Connections that ended leave the tables; one in its closing period keeps its IDs
        // routed until it finishes.
        if (c->Running()) {
          Closing(c);
        } else {
          Forget(c);
        }
        continue;
      }
      if (complete) SetHalfOpen(c, false);
      for (auto& id : ids) {
        if (by_id_.emplace(id, c).second) c->routed_ids.push_back(std::move(id));
      }
    }
    if (!touched.empty()) changed_.Notify();
    auto replies = std::move(replies_);
    replies_.clear();
    for (auto& [packet, to] : replies) (void)co_await pc_->WriteTo(packet, *to);
    auto upward = std::move(upward_);
    upward_.clear();
    for (auto& [r, packet] : upward) {
      if (r->dead) continue;
      if (!r->up) {
        if (r->queued.size() < 64) r->queued.push_back(std::move(packet));
        continue;
      }
      (void)co_await r->up->WriteTo(packet, *r->up_addr);
    }
  }

  // A relay of one client, passed on by JLS, to the upstream.
  struct Relay {
    std::string key;
    net::NetAddrPtr client;
    net::PacketConnPtr up;
    net::NetAddrPtr up_addr;
    std::vector<Bytes> queued;  // until the upstream's connection is open
    bool dead = false;
    clock::TimePoint last;
    // Policing at the rate limit: a datagram that would have to wait more than a short burst is
    // dropped (QUIC resends what it needs).
    clock::TimePoint next_up, next_down;
  };
  bool Allow(clock::TimePoint& next, size_t n) {
    if (jls_->rate_limit == 0) return true;
    const auto now = jls_->clock->Now();
    const auto cost = std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<long double>(n) * 8e9L / static_cast<long double>(jls_->rate_limit)));
    const auto start = next < now ? now : next;
    if (start - now > std::chrono::milliseconds(50)) return false;
    next = start + std::chrono::duration_cast<clock::Duration>(cost);
    return true;
  }
  void ToUpstream(const std::shared_ptr<Relay>& r, std::span<const uint8_t> d) {
    r->last = jls_->clock->Now();
    if (!Allow(r->next_up, d.size())) return;
    if (upward_.size() < 256) upward_.emplace_back(r, Bytes(d.begin(), d.end()));
  }
  void StartRelay(const net::NetAddrPtr& client, std::vector<Bytes> recorded) {
    if (relays_.size() >= std::max<size_t>(jls_->max_relays, 1)) {
      auto quiet = relays_.begin();
      for (auto it = relays_.begin(); it != relays_.end(); ++it) {
        if (it->second->last < quiet->second->last) quiet = it;
      }
      EndRelay(std::shared_ptr<Relay>(quiet->second));
    }
    auto r = std::make_shared<Relay>();
    r->key = client->String();
    r->client = client;
    r->last = jls_->clock->Now();
    relays_[r->key] = r;
    relay_count_.store(relays_.size(), std::memory_order_relaxed);
    for (auto& d : recorded) ToUpstream(r, d);
    auto self = shared_from_this();
    runtime::Spawn(
        ex_, [self, r] { return self->RunRelay(r); }, "quic jls relay");
  }
  Task<void> RunRelay(std::shared_ptr<Relay> r) {
    auto opened = co_await jls_->open(ex_);
    if (!opened || r->dead) {
      if (opened) (void)opened->conn->Close();
      EndRelay(r);
      co_return;
    }
    r->up = opened->conn;
    r->up_addr = opened->remote;
    auto queued = std::move(r->queued);
    r->queued.clear();
    for (auto& q : queued) (void)co_await r->up->WriteTo(q, *r->up_addr);
    std::vector<uint8_t> buf(65536);
    while (!r->dead) {
      (void)r->up->SetReadDeadline(r->last + jls_->idle);
      auto got = co_await r->up->ReadFrom(buf);
      if (!got) {
        if (!r->dead && Is(got.error(), net::ErrDeadlineExceeded()) &&
            jls_->clock->Now() < r->last + jls_->idle) {
          continue;
        }
        break;
      }
      r->last = jls_->clock->Now();
      if (!Allow(r->next_down, got->n)) continue;
      (void)co_await pc_->WriteTo(std::span<const uint8_t>(buf.data(), got->n), *r->client);
    }
    EndRelay(r);
  }
  void EndRelay(const std::shared_ptr<Relay>& r) {
    r->dead = true;
    if (r->up) (void)r->up->Close();
    auto it = relays_.find(r->key);
    if (it != relays_.end() && it->second == r) relays_.erase(it);
    relay_count_.store(relays_.size(), std::memory_order_relaxed);
  }

  void Reply(Bytes packet, const net::NetAddrPtr& to) {
    if (to && replies_.size() < 64) replies_.emplace_back(std::move(packet), to);
  }

  void Route(std::span<uint8_t> d, From& from) {
    if (!relays_.empty()) {
      // A client passed on to the JLS upstream speaks with the upstream only.
      auto r = relays_.find(from.Addr()->String());
      if (r != relays_.end()) {
        ToUpstream(r->second, d);
        return;
      }
    }
    auto h = wire::ParseHeader(d, 8);
    if (!h) return;
    // (Short headers and Version Negotiation packets show version 0.)
    auto it = by_id_.find(h->dcid);
    if (h->version != 0 && (!wire::IsSupportedVersion(h->version) ||
                            (it == by_id_.end() &&
                             std::find(versions_.begin(), versions_.end(), h->version) == versions_.end()))) {
      // A version this side does not speak or take, in a datagram large enough to be a first
      // flight: answer with the versions it takes (never more than one small packet per datagram).
      if (d.size() >= 1200) {
        std::vector<uint8_t> vn;
        wire::AppendVersionNegotiation(vn, h->scid, h->dcid, versions_);
        Reply(std::move(vn), from.Addr());
      }
      return;
    }
    std::shared_ptr<ConnImpl> c;
    if (it != by_id_.end()) {
      c = it->second;
    } else if (h->type == wire::PacketType::kInitial && d.size() >= 1200 && !closed_) {
      ServerOptions o = options_();
      o.version = h->version;
      o.stateless_reset_key = reset_key_;
      Bytes dcid(h->dcid.begin(), h->dcid.end());
      Bytes original_dcid = dcid;
      if (retry_) {
        // Only a token that comes back from the client's address starts a connection; without
        // one (or with one that does not check, such as a stale one) the client gets a Retry.
        const std::string addr = from.Addr()->String();
        auto proven = retry_->Check(*h, addr);
        if (!proven) {
          auto packet = retry_->MakeRetry(*h, addr);
          if (packet) Reply(std::move(*packet), from.Addr());
          return;
        }
        o.retry_source_connection_id = std::move(proven->retry_scid);
        original_dcid = std::move(proven->original_dcid);
      } else if (load_retry_ && (!h->token.empty() || half_open_.size() >= max_half_open_ / 2)) {
        // Under load (half the bound waiting for their handshake) a first Initial gets a Retry:
        // only a client that answers from its address costs a connection. A token that comes
        // back later, under load or not, starts the connection it was given for.
        const std::string addr = from.Addr()->String();
        if (auto proven = load_retry_->Check(*h, addr)) {
          o.retry_source_connection_id = std::move(proven->retry_scid);
          original_dcid = std::move(proven->original_dcid);
        } else if (half_open_.size() >= max_half_open_ / 2) {
          auto packet = load_retry_->MakeRetry(*h, addr);
          if (packet) Reply(std::move(*packet), from.Addr());
          return;
        }
      }
      c = std::make_shared<ConnImpl>(pc_, from.Addr(), std::move(o), original_dcid, h->scid);
      if (!c->Start()) return;
      // (A new connection has not read its hello: JLS keeps a copy of what it is given.)
      if (jls_) c->jls_record.emplace_back(d.begin(), d.end());
      // No state stays for a datagram none of whose packets open (noise behind a valid header).
      // (A hello that JLS passes on opened, though it counts as no packet of the connection's.)
      bool opened = from.sa ? c->Deliver(d, *from.sa) : c->Deliver(d, from.addr);
      if (jls_ && !opened) {
        Locked lk(c->Mutex());
        opened = c->core().JlsRejected();
      }
      if (!opened) {
        c->Abandon("no packet opened");
        return;
      }
      Admit(c, std::move(dcid));
      AfterDelivery(c, from, jls_ != nullptr);
      return;
    } else {
      // A short-header packet for a connection this listener does not know (its state lost, or
      // never there): a stateless reset tells the peer, if it holds the ID's token.
      if (h->type == wire::PacketType::kOneRtt && !closed_) {
        if (auto reset = MakeStatelessReset(reset_key_, h->dcid, d.size())) {
          Reply(std::move(*reset), from.Addr());
        }
      }
      return;
    }
    // The connection's state stays put while its datagram goes in (see StateMutex).
    Locked lk(c->Mutex());
    const bool recording = jls_ && !c->core().HelloRead();
    if (recording) c->jls_record.emplace_back(d.begin(), d.end());
    if (from.sa) {
      c->Deliver(d, *from.sa);
    } else {
      c->Deliver(d, from.addr);
    }
    AfterDelivery(c, from, recording);
  }

  // What follows a datagram's delivery: a client JLS passes on goes to the upstream, the others
  // send once the run is read.
  void AfterDelivery(const std::shared_ptr<ConnImpl>& c, From& from, bool recording) {
    Locked lk(c->Mutex());
    if (recording && c->core().JlsRejected()) {
      // No user opened the hello and nothing was answered: the client goes to the upstream.
      Forget(c, "passed on");
      StartRelay(from.Addr(), std::move(c->jls_record));
      return;
    }
    if (recording && c->core().HelloRead()) c->jls_record.clear();
    if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
  }

  // A new connection whose first datagram opened joins the tables (under the ID the client
  // chose and its own) as the youngest waiting for its handshake; over the bound, the oldest of
  // those is dropped.
  void Admit(const std::shared_ptr<ConnImpl>& c, Bytes client_dcid) {
    while (half_open_.size() >= max_half_open_) {
      auto oldest = half_open_.begin()->second;
      Forget(oldest, "pushed out by newer handshakes");
    }
    c->listed = true;
    c->listener_seq = next_seq_++;
    connections_.fetch_add(1, std::memory_order_relaxed);
    SetHalfOpen(c, true);
    Bytes own;
    {
      Locked lk(c->Mutex());
      own = c->core().SourceConnectionId();
    }
    for (Bytes* id : {&client_dcid, &own}) {
      by_id_.insert_or_assign(*id, c);
      c->routed_ids.push_back(std::move(*id));
    }
    pending_.push_back(c);
    std::weak_ptr<ListenerImpl> weak = weak_from_this();
    std::weak_ptr<ConnImpl> weak_c = c;
    c->on_finished = [weak, weak_c] {
      auto self = weak.lock();
      auto conn = weak_c.lock();
      if (self && conn) self->Forget(conn);
    };
    c->on_closing = [weak, weak_c] {
      auto self = weak.lock();
      auto conn = weak_c.lock();
      if (self && conn) self->Closing(conn);
    };
  }
  void SetHalfOpen(const std::shared_ptr<ConnImpl>& c, bool half_open) {
    if (half_open) {
      half_open_.emplace(c->listener_seq, c);
    } else {
      half_open_.erase(c->listener_seq);
    }
    half_open_count_.store(half_open_.size(), std::memory_order_relaxed);
  }
  // A connection that ended but answers with its close for a while (see
  // Core::ClosingUntil): it counts no more and cannot be accepted, but its IDs still route to
  // it. At most max_half_open_ stay so (a flood of failed handshakes holds no more than that);
  // beyond, the oldest is forgotten.
  void Closing(const std::shared_ptr<ConnImpl>& c) {
    if (!c->listed || c->closing) return;
    c->closing = true;
    SetHalfOpen(c, false);
    connections_.fetch_sub(1, std::memory_order_relaxed);
    std::erase(pending_, c);
    closing_.emplace(c->listener_seq, c);
    while (closing_.size() > max_half_open_) {
      auto oldest = closing_.begin()->second;
      Forget(oldest, "pushed out by newer closes");
    }
  }
  // The listener reads no more: connections in their closing period end it now, and those still
  // open end once their close has gone (what they finish with comes later, posted).
  void StopLingering() {
    for (auto& [id, c] : by_id_) c->StopLingering();
  }
  // A connection leaves every table of the listener (once; its IDs are then unknown here). One
  // that has not ended yet is dropped without a word (and its timer stops).
  void Forget(const std::shared_ptr<ConnImpl>& c, std::string why = "dropped") {
    if (!c->listed) return;
    c->Abandon(std::move(why));
    c->listed = false;
    for (const auto& id : c->routed_ids) {
      auto it = by_id_.find(id);
      if (it != by_id_.end() && it->second == c) by_id_.erase(it);
    }
    c->routed_ids.clear();
    {
      Locked lk(c->Mutex());
      c->on_finished = nullptr;
      c->on_closing = nullptr;
    }
    SetHalfOpen(c, false);
    if (!c->closing) connections_.fetch_sub(1, std::memory_order_relaxed);
    closing_.erase(c->listener_seq);
    std::erase(pending_, c);
    std::erase(touched_, c);
  }

  // Connection IDs in the table are looked up by the bytes of a packet's header.
  struct IdLess {
    using is_transparent = void;
    bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };

  net::PacketConnPtr pc_;
  std::function<ServerOptions()> options_;
  std::vector<uint32_t> versions_;  // what new connections may speak
  std::shared_ptr<RetryValidator> retry_;
  // Without retry_: the Retry a listener under load answers with (see Route).
  std::shared_ptr<RetryValidator> load_retry_;
  std::shared_ptr<const JlsUpstream> jls_;
  std::map<std::string, std::shared_ptr<Relay>> relays_;  // by the client's address text
  std::atomic<size_t> relay_count_{0};  // relays_.size(), for Stats
  std::vector<std::pair<std::shared_ptr<Relay>, Bytes>> upward_;
  net::Executor ex_;
  Event changed_;
  Bytes reset_key_;  // stateless reset tokens of every connection here derive from it
  std::map<Bytes, std::shared_ptr<ConnImpl>, IdLess> by_id_;
  std::vector<std::shared_ptr<ConnImpl>> pending_;
  // Connections waiting for their handshake, oldest first, at most max_half_open_ of them.
  std::map<uint64_t, std::shared_ptr<ConnImpl>> half_open_;
  size_t max_half_open_ = 1024;
  // Connections in their closing period, oldest first (see Closing).
  std::map<uint64_t, std::shared_ptr<ConnImpl>> closing_;
  uint64_t next_seq_ = 1;
  std::atomic<size_t> connections_{0}, half_open_count_{0};
  bool closed_ = false;
  net::UDPConn* udp_ = nullptr;  // points into pc_
  io::CodecChain codecs_;  // the codecs between pc_ and udp_, when there are any
  std::vector<std::span<uint8_t>> decode_run_;  // with a codec: a read's datagrams (reused)
  std::vector<const io::SocketAddress*> decode_from_;
  std::optional<io::BatchSocket> batch_;
  std::vector<std::shared_ptr<ConnImpl>> touched_;  // got datagrams in the current run
  std::vector<std::pair<Bytes, net::NetAddrPtr>> replies_;
  asio::cancellation_signal stop_reading_;
};

}  // namespace

std::shared_ptr<Listener> Listen(net::PacketConnPtr pc, std::function<ServerOptions()> options,
                                 std::shared_ptr<RetryValidator> retry,
                                 std::shared_ptr<const JlsUpstream> jls_upstream) {
  auto l = std::make_shared<ListenerImpl>(std::move(pc), std::move(options), std::move(retry),
                                          std::move(jls_upstream));
  l->Start();
  return l;
}

namespace {

net::Task<Result<ConnectionPtr>> DialHere(net::PacketConnPtr pc, net::NetAddrPtr remote,
                                          ClientOptions options) {
  const uint32_t version = options.version;
  const bool jls = options.tls && options.tls->jls.has_value();
  auto c = std::make_shared<ConnImpl>(std::move(pc), std::move(remote), std::move(options));
  c->version_ = version;
  if (auto s = c->Start(); !s) co_return Fail(s.error());
  bool early = false;
  {
    Locked lk(c->Mutex());
    early = c->core().EarlyDataOffered();
  }
  if (early) co_return ConnectionPtr(c);
  auto hs = co_await c->HandshakeComplete();
  if (!hs) {
    (void)c->CloseWithError(0, "");
    co_return Fail(hs.error());
  }
  bool authenticated = false;
  if (jls) {
    Locked lk(c->Mutex());
    authenticated = c->core().JlsAuthenticated();
  }
  if (jls && !authenticated) {
    // An ordinary server answered (its certificate checked out): it is not the one we look for.
    (void)c->CloseWithError(0, "");
    co_return Fail(component::tls::client::ErrJlsAuthenticationFailed());
  }
  co_return ConnectionPtr(c);
}

}  // namespace

// The connection starts on the packet connection's executor, where it lives.
net::Task<Result<ConnectionPtr>> Dial(net::PacketConnPtr pc, net::NetAddrPtr remote,
                                      ClientOptions options) {
  auto ex = pc->GetExecutor();
  return OnExecutor(std::move(ex), DialHere(std::move(pc), std::move(remote), std::move(options)));
}

}  // namespace orvane::transport::quic::endpoint
