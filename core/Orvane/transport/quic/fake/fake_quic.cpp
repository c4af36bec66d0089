/*
 * Joins two in-memory QUIC connections through one Shared object, with no packets, sockets or
 * handshake. A write on one side appends to a stream Direction's byte queue and wakes the reader
 * on the other; a read drains that queue and wakes the writer. Blocked calls wait on an Event and
 * re-check all their conditions after every wake, so whoever changes state must notify the
 * matching event. Shared has no lock: cancels, stream Close and CloseWithError dispatch their work
 * onto the executor, while the other calls touch the state directly and so belong on that
 * executor, running one at a time.
 */
#include "transport/quic/fake/fake_quic.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/event.h"
#include "component/tls/client/crypto.h"
#include "common/net/op_deadline.h"

namespace orvane::transport::quic {

namespace {

namespace asio = boost::asio;
using net::OpDeadline;
using net::TimePoint;

class FakeAddr final : public net::NetAddr {
 public:
  explicit FakeAddr(std::string s) : s_(std::move(s)) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

using net::Event;

// One direction of a stream.
struct Direction {
  explicit Direction(const net::Executor& ex) : readable(ex), writable(ex) {}
  std::deque<uint8_t> data;
  bool fin = false;                             // the writer ended it
  std::optional<ApplicationErrorCode> reset;    // the writer abandoned it
  std::optional<ApplicationErrorCode> stop;     // the reader abandoned it
  bool eof_read = false;                        // the reader saw the end
  bool write_closed = false;                    // the writer may not write any more
  Event readable, writable;
  // A fin alone does not end a direction: the reader must also have reached it. Until then unread
  // bytes keep the stream counting against its opener's credit.
  bool Ended() const { return eof_read || reset || stop; }
};

struct Shared;

// State of one stream, owned jointly by the stream objects on both sides and, until accepted, by
// the peer's accept queue. It holds no pointer back to Shared, so the two form no ownership cycle.
struct StreamCore {
  StreamCore(const net::Executor& ex, StreamId id, bool bidi, int initiator)
      : id(id), bidi(bidi), initiator(initiator), dirs{Direction(ex), Direction(ex)} {}
  StreamId id;
  bool bidi;
  int initiator;  // 0 client, 1 server
  // dirs[0] carries the initiator's bytes, dirs[1] the other side's (bidirectional only).
  Direction dirs[2];
  bool released = false;  // no longer counts against the initiator's stream credit
};

// What one endpoint sees of the connection; index 0 is the client and 1 the server. The accept
// queues and datagrams are filled by the peer, while the live counts belong to streams this side
// opened.
struct Side {
  explicit Side(const net::Executor& ex) : accept_ev(ex), datagram_ev(ex), credit_ev(ex) {}
  std::deque<std::shared_ptr<StreamCore>> accept_bidi, accept_uni;
  std::deque<std::vector<uint8_t>> datagrams;  // received, unread
  uint64_t next_bidi = 0, next_uni = 0;
  uint64_t live_bidi = 0, live_uni = 0;  // opened by this side and still counting
  uint64_t datagrams_sent = 0;
  // Set once, by whichever side's close runs first, and never cleared; waiting calls report it
  // after WakeAll.
  std::optional<CloseReason> closed;
  ConnectionStats stats;
  Event accept_ev, datagram_ev, credit_ev;
};

// The whole connection, kept alive by both connections, their streams and the coroutines that copy
// the pointer.
struct Shared {
  Shared(const net::Executor& ex, FakeQuicOptions o, clock::ClockPtr c)
      : ex(ex), opts(std::move(o)), clock(std::move(c)), sides{Side(ex), Side(ex)} {
    // The vector already has its 32 bytes here, because default member initialisers run before the
    // constructor body.
    component::tls::client::RandomBytes(exporter_secret);
  }
  net::Executor ex;
  FakeQuicOptions opts;
  clock::ClockPtr clock;
  Side sides[2];
  // Stands in for a handshake's exporter master secret; both sides of the pair share it.
  std::vector<uint8_t> exporter_secret = std::vector<uint8_t>(32);
  std::vector<std::weak_ptr<StreamCore>> streams;  // to wake on close

  // Must follow setting closed on both sides: each woken call loops, finds the close and returns
  // its error. Streams are held weakly, so those whose state is already gone are skipped.
  void WakeAll() {
    for (auto& s : sides) {
      s.accept_ev.Notify();
      s.datagram_ev.Notify();
      s.credit_ev.Notify();
    }
    for (auto& w : streams) {
      if (auto c = w.lock()) {
        for (auto& d : c->dirs) {
          d.readable.Notify();
          d.writable.Notify();
        }
      }
    }
  }

  // A stream stops counting against its opener's credit once every direction it has ended.
  void MaybeRelease(StreamCore& c) {
    // Several paths can end the same direction or stream, for example a cancel after EOF, so this
    // flag makes the decrement happen once. A second one would take the unsigned live count below
    // zero and block further opens.
    if (c.released) return;
    // For a bidirectional stream, the server reading EOF on dirs[0] releases nothing while dirs[1]
    // is open; the client's later EOF on dirs[1] then lowers live_bidi by one. A unidirectional
    // stream needs only dirs[0].
    if (!c.dirs[0].Ended() || (c.bidi && !c.dirs[1].Ended())) return;
    c.released = true;
    Side& opener = sides[c.initiator];
    (c.bidi ? opener.live_bidi : opener.live_uni)--;
    opener.credit_ev.Notify();
  }
};

// The caller must have checked that s.closed is set, as it is dereferenced here.
Error ClosedError(const Side& s) {
  return s.closed->application ? ErrApplicationClosed() : ErrConnectionLost();
}

// Reading and writing one direction, shared by the stream kinds. side is the caller's side.
Task<Result<size_t>> ReadDir(Shared& sh, int side, StreamCore& c, Direction& d, OpDeadline& dl,
                             const bool& locally_closed, std::span<uint8_t> b) {
  // The checks rerun after each wait, and their order decides which error wins. locally_closed is
  // a reference so that a Close made during the wait is seen on the next pass.
  for (;;) {
    if (locally_closed) co_return Fail(net::ErrClosed());
    if (d.reset) co_return Fail(ErrStreamReset());
    if (d.stop) co_return Fail(net::ErrClosed());  // this side cancelled reading
    // Comes before the data check, so bytes still buffered when the connection closes are not
    // delivered.
    if (sh.sides[side].closed) co_return Fail(ClosedError(sh.sides[side]));
    // An expired deadline fails the read even when data is ready.
    if (dl.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    // An empty buffer returns 0 without waiting, and without consuming the end of the stream.
    if (b.empty()) co_return 0;
    if (!d.data.empty()) {
      size_t n = std::min(b.size(), d.data.size());
      std::copy_n(d.data.begin(), n, b.begin());
      d.data.erase(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(n));
      sh.sides[side].stats.bytes_received += n;
      // Draining bytes opens window room, which a blocked WriteDir is waiting for.
      d.writable.Notify();
      co_return n;
    }
    // Reached only with the queue empty, so everything written before the fin is read first.
    // Recording eof_read is what ends this direction and may return the opener's stream credit.
    if (d.fin) {
      d.eof_read = true;
      sh.MaybeRelease(c);
      co_return Fail(net::ErrEOF());
    }
    auto why = co_await d.readable.Wait(&dl);
    if (why == OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
    if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

// Queues all of b before succeeding, in pieces as the window allows. With a window of 4 and 10
// bytes, it stores 4, waits, stores 4 after the reader drains the queue, then the last 2, and
// returns 10. If the deadline passes midway the result is only the error, though bytes already
// queued stay readable.
Task<Result<size_t>> WriteDir(Shared& sh, int side, Direction& d, OpDeadline& dl,
                              const bool& locally_closed, std::span<const uint8_t> b) {
  size_t done = 0;
  for (;;) {
    // Tested again after each wait, so a CloseWrite or reset during a blocked write ends it with
    // ErrClosed.
    if (locally_closed || d.write_closed) co_return Fail(net::ErrClosed());
    if (d.stop) co_return Fail(ErrStreamStopped());
    if (sh.sides[side].closed) co_return Fail(ClosedError(sh.sides[side]));
    if (dl.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    // The inner min keeps the unsigned subtraction from wrapping: a queue at or above the window
    // gives room 0.
    size_t room = sh.opts.stream_window - std::min(sh.opts.stream_window, d.data.size());
    size_t n = std::min(room, b.size() - done);
    if (n) {
      d.data.insert(d.data.end(), b.begin() + static_cast<std::ptrdiff_t>(done),
                    b.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      sh.sides[side].stats.bytes_sent += n;
      d.readable.Notify();
    }
    // An empty write passes here at once with 0, provided the checks above let it through.
    if (done == b.size()) co_return done;
    auto why = co_await d.writable.Wait(&dl);
    if (why == OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
    if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

// Leaves queued bytes in place for the reader, and does nothing after an earlier fin or reset. The
// credit normally stays taken until the reader sees EOF, though MaybeRelease succeeds here if the
// directions have already ended otherwise.
void FinDir(Shared& sh, StreamCore& c, Direction& d) {
  if (d.write_closed) return;
  d.write_closed = true;
  d.fin = true;
  d.readable.Notify();
  d.writable.Notify();  // whoever waits for the end of sending
  sh.MaybeRelease(c);
}

// Unlike a fin, a reset discards unread bytes and ends the direction at once. It still applies
// after a fin as long as the reader has not seen EOF; after that, or after a first reset, it is
// ignored and the first code stands.
void ResetDir(Shared& sh, StreamCore& c, Direction& d, ApplicationErrorCode code) {
  if (d.reset || (d.fin && d.data.empty() && d.eof_read)) return;
  d.write_closed = true;
  d.reset = code;
  d.data.clear();
  d.readable.Notify();
  d.writable.Notify();
  sh.MaybeRelease(c);
}

// The reader's counterpart of ResetDir: the writer's next check gives ErrStreamStopped, while
// further local reads give ErrClosed. It has no effect once the direction has ended.
void StopDir(Shared& sh, StreamCore& c, Direction& d, ApplicationErrorCode code) {
  if (d.stop || d.eof_read || d.reset) return;
  d.stop = code;
  d.data.clear();
  d.readable.Notify();
  d.writable.Notify();
  sh.MaybeRelease(c);
}

// Runs f on the executor (cancels and closes may come from any thread), keeping the state alive.
template <class F>
void OnExecutor(const std::shared_ptr<Shared>& sh, std::shared_ptr<StreamCore> c, F f) {
  // dispatch may run f before returning when already on the executor, and otherwise queues it. The
  // captured pointers keep the references passed to f valid even if the stream object is gone by
  // then.
  asio::dispatch(sh->ex, [sh, c = std::move(c), f = std::move(f)]() mutable { f(*sh, *c); });
}

// One side's view of a bidirectional stream. Reads and writes have separate deadlines, so one
// expiring leaves the other direction usable.
class FakeStream final : public Stream, public std::enable_shared_from_this<FakeStream> {
 public:
  FakeStream(std::shared_ptr<Shared> sh, std::shared_ptr<StreamCore> c, int side)
      : sh_(std::move(sh)), c_(std::move(c)), side_(side), rd_(sh_->ex, sh_->clock),
        wr_(sh_->ex, sh_->clock) {}

  StreamId ID() const override { return c_->id; }
  net::Executor GetExecutor() const override { return sh_->ex; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    // These copies sit in the coroutine frame and keep the state ReadDir refers to alive across
    // waits.
    auto sh = sh_;
    auto c = c_;
    co_return co_await ReadDir(*sh, side_, *c, In(), rd_, closed_, b);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto sh = sh_;
    co_return co_await WriteDir(*sh, side_, Out(), wr_, closed_, b);
  }
  Task<Status> CloseWrite() override {
    if (closed_) co_return Fail(net::ErrClosed());
    FinDir(*sh_, *c_, Out());
    co_return Ok();
  }
  void CancelWrite(ApplicationErrorCode code) override {
    int out = OutIndex();
    OnExecutor(sh_, c_, [out, code](Shared& s, StreamCore& c) { ResetDir(s, c, c.dirs[out], code); });
  }
  void CancelRead(ApplicationErrorCode code) override {
    int in = 1 - OutIndex();
    OnExecutor(sh_, c_, [in, code](Shared& s, StreamCore& c) { StopDir(s, c, c.dirs[in], code); });
  }
  std::optional<ApplicationErrorCode> ResetCode() const override { return c_->dirs[1 - OutIndex()].reset; }
  std::optional<ApplicationErrorCode> StopCode() const override { return c_->dirs[OutIndex()].stop; }
  // Returns once nothing more can be sent: after a fin, a reset, the peer's stop, a local Close or
  // the connection's close. It depends on FinDir, ResetDir and StopDir notifying writable, and
  // self keeps the stream alive while it waits.
  Task<void> WaitSendEnded() override {
    auto self = shared_from_this();
    for (;;) {
      Direction& d = Out();
      if (closed_ || d.write_closed || d.stop || sh_->sides[side_].closed) co_return;
      auto why = co_await d.writable.Wait();
      if (why == OpDeadline::Reason::kCanceled) co_return;
    }
  }
  Status Close() override {
    // The atomic flag settles which caller closes, from any thread; closed_ changes later, on the
    // executor, where reads and writes look at it.
    if (closed_flag_.exchange(true)) return Fail(net::ErrClosed());
    int out = OutIndex();
    auto self_closed = &closed_;
    asio::dispatch(sh_->ex, [sh = sh_, c = c_, out, self_closed, keep = weak_from_this()] {
      // The stream may be destroyed before this runs, so its flag is written only if the weak
      // pointer still locks. The fin and stop go ahead either way, as sh and c are held. Setting
      // the flag first makes woken calls report ErrClosed.
      if (auto me = keep.lock()) *self_closed = true;
      FinDir(*sh, *c, c->dirs[out]);
      StopDir(*sh, *c, c->dirs[1 - out], 0);
      // FinDir and StopDir return early without notifying if their direction had already ended, so
      // blocked calls are woken here in every case.
      c->dirs[out].writable.Notify();
      c->dirs[1 - out].readable.Notify();
    });
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return Addr(side_); }
  net::NetAddrPtr RemoteAddr() const override { return Addr(1 - side_); }
  Status SetReadDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &FakeStream::rd_, t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &FakeStream::wr_, t);
  }

  static net::NetAddrPtr Addr(int side) {
    static const net::NetAddrPtr a[2] = {std::make_shared<FakeAddr>("fake-quic-client"),
                                         std::make_shared<FakeAddr>("fake-quic-server")};
    return a[side];
  }

 private:
  // On a client-opened stream (initiator 0), the client writes dirs[0] and reads dirs[1]; the
  // server, side 1, writes dirs[1] and reads dirs[0].
  int OutIndex() const { return side_ == c_->initiator ? 0 : 1; }
  Direction& Out() { return c_->dirs[OutIndex()]; }
  Direction& In() { return c_->dirs[1 - OutIndex()]; }

  std::shared_ptr<Shared> sh_;
  std::shared_ptr<StreamCore> c_;
  int side_;
  OpDeadline rd_, wr_;
  std::atomic<bool> closed_flag_{false};
  bool closed_ = false;  // read on the executor
};

// The opener's end of a unidirectional stream, which uses dirs[0] alone. With no Close of its own
// it passes a constant false as the local flag; writing ends through the direction's write_closed.
class FakeSendStream final : public SendStream, public std::enable_shared_from_this<FakeSendStream> {
 public:
  FakeSendStream(std::shared_ptr<Shared> sh, std::shared_ptr<StreamCore> c)
      : sh_(std::move(sh)), c_(std::move(c)), wr_(sh_->ex, sh_->clock) {}
  StreamId ID() const override { return c_->id; }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto sh = sh_;
    co_return co_await WriteDir(*sh, c_->initiator, c_->dirs[0], wr_, kOpen, b);
  }
  Task<Status> CloseWrite() override {
    FinDir(*sh_, *c_, c_->dirs[0]);
    co_return Ok();
  }
  void CancelWrite(ApplicationErrorCode code) override {
    OnExecutor(sh_, c_, [code](Shared& s, StreamCore& c) { ResetDir(s, c, c.dirs[0], code); });
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &FakeSendStream::wr_, t);
  }
  std::optional<ApplicationErrorCode> StopCode() const override { return c_->dirs[0].stop; }
  net::Executor GetExecutor() const { return sh_->ex; }

 private:
  static constexpr bool kOpen = false;
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<StreamCore> c_;
  OpDeadline wr_;
};

class FakeReceiveStream final : public ReceiveStream,
                                public std::enable_shared_from_this<FakeReceiveStream> {
 public:
  FakeReceiveStream(std::shared_ptr<Shared> sh, std::shared_ptr<StreamCore> c)
      : sh_(std::move(sh)), c_(std::move(c)), rd_(sh_->ex, sh_->clock) {}
  StreamId ID() const override { return c_->id; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto sh = sh_;
    auto c = c_;
    // The reader is the side that did not open the stream, so received bytes and the close reason
    // come from sides[1 - initiator].
    co_return co_await ReadDir(*sh, 1 - c->initiator, *c, c->dirs[0], rd_, kOpen, b);
  }
  void CancelRead(ApplicationErrorCode code) override {
    OnExecutor(sh_, c_, [code](Shared& s, StreamCore& c) { StopDir(s, c, c.dirs[0], code); });
  }
  Status SetReadDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &FakeReceiveStream::rd_, t);
  }
  std::optional<ApplicationErrorCode> ResetCode() const override { return c_->dirs[0].reset; }
  net::Executor GetExecutor() const { return sh_->ex; }

 private:
  static constexpr bool kOpen = false;
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<StreamCore> c_;
  OpDeadline rd_;
};

class FakeConnection final : public Connection {
 public:
  FakeConnection(std::shared_ptr<Shared> sh, int side) : sh_(std::move(sh)), side_(side) {}

  net::Executor GetExecutor() const override { return sh_->ex; }

  Task<Result<StreamPtr>> OpenStream() override {
    auto sh = sh_;
    for (;;) {
      auto s = TryOpenStream();
      // Only a lack of credit is worth waiting for; success and other errors, such as a closed
      // connection, return at once. The loop tries again after a wake because another opener may
      // have taken the freed slot.
      if (s || !Is(s.error(), ErrTooManyStreams())) co_return s;
      auto why = co_await sh->sides[side_].credit_ev.Wait(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Result<StreamPtr> TryOpenStream() override {
    auto c = Open(true);
    if (!c) return Fail(c.error());
    return std::make_shared<FakeStream>(sh_, *c, side_);
  }
  Task<Result<SendStreamPtr>> OpenUniStream() override {
    auto sh = sh_;
    for (;;) {
      auto c = Open(false);
      if (c) co_return std::make_shared<FakeSendStream>(sh, *c);
      if (!Is(c.error(), ErrTooManyStreams())) co_return Fail(c.error());
      auto why = co_await sh->sides[side_].credit_ev.Wait(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }
  Task<Result<StreamPtr>> AcceptStream() override {
    auto sh = sh_;
    auto c = co_await Accept(true);
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<FakeStream>(sh, *c, side_);
  }
  Task<Result<ReceiveStreamPtr>> AcceptUniStream() override {
    auto sh = sh_;
    auto c = co_await Accept(false);
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<FakeReceiveStream>(sh, *c);
  }

  Status SendDatagram(std::span<const uint8_t> payload) override {
    Side& me = sh_->sides[side_];
    if (me.closed) return Fail(ClosedError(me));
    if (!sh_->opts.datagrams) return Fail(ErrDatagramUnsupported());
    if (payload.size() > sh_->opts.max_datagram_payload) return Fail(ErrDatagramTooLarge());
    // Numbered from 0 for each side, after the refusals above, so refused datagrams use no number
    // but dropped ones do. That keeps a drop_datagram rule keyed on the number repeatable.
    uint64_t seq = me.datagrams_sent++;
    me.stats.packets_sent++;
    me.stats.bytes_sent += payload.size();
    Side& peer = sh_->sides[1 - side_];
    // A loss still returns Ok, as the sender of an unreliable datagram is not told. With
    // datagram_queue at 2 and two unread, a third is counted as sent and lost, and the peer is not
    // woken.
    if ((sh_->opts.drop_datagram && sh_->opts.drop_datagram(side_ == 0, seq)) ||
        peer.datagrams.size() >= sh_->opts.datagram_queue) {
      me.stats.packets_lost++;
      return Ok();
    }
    peer.datagrams.emplace_back(payload.begin(), payload.end());
    peer.stats.packets_received++;
    peer.stats.bytes_received += payload.size();
    peer.datagram_ev.Notify();
    return Ok();
  }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    auto sh = sh_;
    Side& me = sh->sides[side_];
    for (;;) {
      // Queued datagrams are handed out before the close is reported, the opposite of the order in
      // ReadDir and Accept.
      if (!me.datagrams.empty()) {
        std::vector<uint8_t> d = std::move(me.datagrams.front());
        me.datagrams.pop_front();
        co_return d;
      }
      if (me.closed) co_return Fail(ClosedError(me));
      auto why = co_await me.datagram_ev.Wait(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }

  Task<Status> HandshakeComplete() override {
    const Side& me = sh_->sides[side_];
    if (me.closed) co_return Fail(ClosedError(me));
    co_return Ok();
  }
  Status CloseWithError(ApplicationErrorCode code, std::string_view reason) override {
    // A second call on this side gets ErrClosed even if the dispatched part has not run yet.
    if (closing_.exchange(true)) return Fail(net::ErrClosed());
    asio::dispatch(sh_->ex, [sh = sh_, side = side_, code, r = std::string(reason)] {
      // When both sides close, the one that runs first fixes the code and reason for both. Each
      // side gets its own CloseReason, differing only in the second flag: false for the closer,
      // true for its peer.
      if (sh->sides[side].closed) return;  // the peer closed first
      sh->sides[side].closed = CloseReason{true, false, code, r};
      sh->sides[1 - side].closed = CloseReason{true, true, code, r};
      sh->WakeAll();
    });
    return Ok();
  }
  std::optional<CloseReason> Closed() const override { return sh_->sides[side_].closed; }

  ConnectionState State() const override {
    ConnectionState st;
    st.handshake_complete = true;
    st.version = sh_->opts.version;
    st.alpn = sh_->opts.alpn;
    st.server_name = sh_->opts.server_name;
    st.datagrams = sh_->opts.datagrams;
    st.max_datagram_payload = sh_->opts.datagrams ? sh_->opts.max_datagram_payload : 0;
    return st;
  }
  // Both sides derive from the same secret, so equal label, context and length give equal bytes on
  // each.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::span<const uint8_t> label,
                                                     std::span<const uint8_t> context,
                                                     size_t length) const override {
    return component::tls::client::ExportKeyingMaterial(EVP_sha256(), sh_->exporter_secret, label,
                                                        context, length);
  }
  ConnectionStats Stats() const override { return sh_->sides[side_].stats; }
  net::NetAddrPtr LocalAddr() const override { return FakeStream::Addr(side_); }
  net::NetAddrPtr RemoteAddr() const override { return FakeStream::Addr(1 - side_); }
  // The controller gets the estimator and is kept, but sends here do not consult it. cc must not
  // be null. As cc_ is declared after rtt_, it is released before the estimator it was pointed at.
  void SetCongestionControl(congestion::CongestionControlPtr cc) override {
    cc->SetRTTStatsProvider(&rtt_);
    cc_ = std::move(cc);
  }

 private:
  Result<std::shared_ptr<StreamCore>> Open(bool bidi) {
    Side& me = sh_->sides[side_];
    if (me.closed) return Fail(ClosedError(me));
    uint64_t& live = bidi ? me.live_bidi : me.live_uni;
    // The limit counts live streams, not those ever opened, so a slot freed by MaybeRelease can be
    // used again.
    if (live >= (bidi ? sh_->opts.max_bidi_streams : sh_->opts.max_uni_streams)) {
      return Fail(ErrTooManyStreams());
    }
    uint64_t& seq = bidi ? me.next_bidi : me.next_uni;
    // The low two bits follow QUIC's numbering: bit 0 is the opener's side and bit 1 marks
    // unidirectional. The client's third bidirectional stream is 2*4+0+0 = 8; the server's second
    // unidirectional one is 1*4+2+1 = 7.
    StreamId id = static_cast<StreamId>(seq++ * 4 + (bidi ? 0 : 2) + side_);
    ++live;
    auto c = std::make_shared<StreamCore>(sh_->ex, id, bidi, side_);
    sh_->streams.push_back(c);
    // The peer can accept the stream as soon as it is opened, before any byte is written.
    Side& peer = sh_->sides[1 - side_];
    (bidi ? peer.accept_bidi : peer.accept_uni).push_back(c);
    peer.accept_ev.Notify();
    return c;
  }
  Task<Result<std::shared_ptr<StreamCore>>> Accept(bool bidi) {
    auto sh = sh_;
    Side& me = sh->sides[side_];
    auto& q = bidi ? me.accept_bidi : me.accept_uni;
    for (;;) {
      // Checked before the queue, so streams not yet accepted when the connection closes are never
      // handed out.
      if (me.closed) co_return Fail(ClosedError(me));
      if (!q.empty()) {
        auto c = q.front();
        q.pop_front();
        co_return c;
      }
      auto why = co_await me.accept_ev.Wait(nullptr);
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }

  std::shared_ptr<Shared> sh_;
  int side_;
  std::atomic<bool> closing_{false};
  congestion::RttEstimator rtt_;
  congestion::CongestionControlPtr cc_;
};

}  // namespace

std::pair<ConnectionPtr, ConnectionPtr> NewFakeQuicPair(const net::Executor& ex,
                                                        FakeQuicOptions options,
                                                        clock::ClockPtr clock) {
  // A window of 0 would leave no room in WriteDir, and every non-empty write would wait without
  // progress; 1 lets bytes through singly.
  if (options.stream_window == 0) options.stream_window = 1;
  auto sh = std::make_shared<Shared>(ex, std::move(options), std::move(clock));
  return {std::make_shared<FakeConnection>(sh, 0), std::make_shared<FakeConnection>(sh, 1)};
}

}  // namespace orvane::transport::quic
