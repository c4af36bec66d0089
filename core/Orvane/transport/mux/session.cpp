/*
 * Carries many streams over one connection in the smux 1, smux 2 or yamux wire format. A reader
 * task takes frames off the carrier, finds the stream by id and puts data in that stream's buffer,
 * where Read picks it up and returns window to the peer. Data frames are written by the calling
 * task under a write lock, while answers and window updates go through a queue with its own writer
 * task, so the reader need not wait for the carrier to take them. Streams and session state belong
 * to the carrier's executor. A stream holds its session and the session holds its streams, and
 * this ring is undone when a stream is finished on both sides or the session shuts down.
 */
#include "transport/mux/session.h"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>

#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/mux/frame.h"

namespace orvane::transport::mux {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// smux version 2: what a sender may have in flight before the receiver's first window update.
constexpr uint32_t kSmuxInitialPeerWindow = 262144;
// Lets one carrier read bring in many small frames, instead of one read per header and payload.
constexpr size_t kReadBuffer = 64 * 1024;
}  // namespace

// These errors are function-local statics: built on first use, independent of initialisation order
// between source files, and shared so that callers can compare against them.
const Error& ErrStreamReset() {
  static const Error e = Error::New("stream reset");
  return e;
}
const Error& ErrRemoteGoAway() {
  static const Error e = Error::New("remote end is not accepting connections");
  return e;
}
const Error& ErrKeepAliveTimeout() {
  static const Error e = Error::New("keepalive timeout", Error::kTimeout);
  return e;
}
// Ends the whole session, not just the stream concerned; on yamux the reader first tries to tell
// the peer.
const Error& ErrWindowExceeded() {
  static const Error e = Error::New("receive window exceeded");
  return e;
}
const Error& ErrStreamsExhausted() {
  static const Error e = Error::New("stream ids exhausted");
  return e;
}
const Error& ErrTooManyStreams() {
  static const Error e = Error::New("too many streams");
  return e;
}
const Error& ErrSessionShutdown() {
  static const Error e = Error::New("session shutdown");
  return e;
}
const Error& ErrOpenTimeout() {
  static const Error e = Error::New("aborted stream open");
  return e;
}

// The carrier ended inside a frame, as opposed to the plain EOF of one that ended between frames.
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// yamux finds a dead peer by an unanswered ping, so it needs only an interval; smux has no answer
// to wait for and measures silence against a time-out. The open time-out is for yamux alone, where
// the peer acknowledges a new stream.
SessionConfig DefaultConfig(Wire w) {
  SessionConfig c;
  if (w == Wire::kYamux) {
    c.keep_alive_interval = 30s;
    c.open_timeout = 5s;
  } else {
    c.keep_alive_interval = 10s;
    c.keep_alive_timeout = 30s;
  }
  return c;
}

// One stream of a session. Lives on the session's executor.
class Stream final : public net::Conn,
                     public net::wrap::WriteCloser,
                     public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id)
      : sess_(std::move(s)),
        id_(id),
        ex_(sess_->ex_),
        rd_ev_(ex_),
        wr_ev_(ex_),
        rd_dl_(ex_, sess_->cfg_.clock),
        wr_dl_(ex_, sess_->cfg_.clock) {}

  uint32_t Id() const { return id_; }

  net::Executor GetExecutor() const override { return ex_; }

  // The order of the checks decides what a caller sees: buffered data comes before the peer's end
  // or the session's error, so bytes that arrived earlier can still be read, while a local close
  // or a passed deadline wins over them.
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Keeps the stream alive across the waits, even if the caller drops its last reference
    // meanwhile.
    auto self = shared_from_this();
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosed());
      if (rd_dl_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
      if (b.empty()) co_return 0;
      if (buffered_ > 0) {
        size_t n = 0;
        // With chunks of 5 and 10 bytes and room for 8, the first chunk is taken and popped, then
        // 3 bytes of the second; roff_ becomes 3 and buffered_ falls from 15 to 7.
        while (n < b.size() && !rbuf_.empty()) {
          auto& front = rbuf_.front();
          size_t k = std::min(b.size() - n, front.size() - roff_);
          std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(roff_), k, b.begin() + n);
          n += k;
          roff_ += k;
          if (roff_ == front.size()) {
            rbuf_.pop_front();
            roff_ = 0;
          }
        }
        buffered_ -= n;
        // Window is given back when data is read, not when it arrives, so a slow reader holds its
        // peer back.
        sess_->Consumed(*this, n);
        co_return n;
      }
      if (reset_) co_return Fail(ErrStreamReset());
      if (peer_fin_) co_return Fail(net::ErrEOF());
      if (err_) co_return Fail(err_);
      auto why = co_await rd_ev_.Wait(&rd_dl_);
      if (closed_) co_return Fail(net::ErrClosed());
      if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
      if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }

  // Returns only when all of b is written or something fails. After a failure the count of bytes
  // already sent is not reported.
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto self = shared_from_this();
    size_t done = 0;
    while (done < b.size()) {
      if (closed_) co_return Fail(net::ErrClosed());
      if (write_closed_) co_return Fail(net::ErrClosedPipe());
      if (reset_) co_return Fail(ErrStreamReset());
      if (err_) co_return Fail(err_);
      if (wr_dl_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
      size_t avail = sess_->SendAvail(*this);
      if (avail == 0) {
        // A wake-up only says that something changed, so the loop runs all its checks again before
        // it sends.
        auto why = co_await wr_ev_.Wait(&wr_dl_);
        if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
        if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
        continue;
      }
      // With 100,000 bytes of window, 70,000 to send and a frame limit of 32,768, the frames are
      // 32,768, 32,768 and 4,464 bytes.
      size_t n = std::min({avail, b.size() - done, size_t{sess_->cfg_.max_frame_size}});
      auto st = co_await sess_->WriteData(*this, b.subspan(done, n));
      if (!st) co_return Fail(st.error());
      done += n;
    }
    co_return done;
  }

  Task<Status> CloseWrite() override {
    auto self = shared_from_this();
    if (closed_) co_return Fail(net::ErrClosed());
    if (write_closed_) co_return Ok();
    // Set before the wait below, so that a write started meanwhile fails. The notify then wakes a
    // writer that waits for window, which returns ErrClosedPipe.
    write_closed_ = true;
    wr_ev_.Notify();
    if (reset_ || err_) co_return Ok();
    co_return co_await sess_->WriteFin(*this);
  }

  Status Close() override {
    // The exchange lets exactly one caller through. The rest is dispatched to the executor, since
    // the events and the session's maps are touched only there.
    if (closed_.exchange(true)) return Fail(net::ErrClosed());
    asio::dispatch(ex_, [self = shared_from_this()] {
      self->rd_ev_.Notify();
      self->wr_ev_.Notify();
      self->sess_->StreamClosed(self);
    });
    return Ok();
  }

  net::NetAddrPtr LocalAddr() const override { return sess_->carrier_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return sess_->carrier_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &Stream::rd_dl_, t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &Stream::wr_dl_, t);
  }

  // Session side (on the executor).
  void Push(std::vector<uint8_t> data) {
    // The stream's own count; the session's total is raised by the caller, and both must fall by
    // the same amount later.
    buffered_ += data.size();
    rbuf_.push_back(std::move(data));
    rd_ev_.Notify();
  }
  // Drops what is unread; returns how many bytes that was.
  size_t DropBuffered() {
    // The session still counts these bytes, so the caller has to pass the result on to Released or
    // Consumed.
    size_t n = buffered_;
    rbuf_.clear();
    roff_ = 0;
    buffered_ = 0;
    return n;
  }
  void PeerFin() {
    peer_fin_ = true;
    rd_ev_.Notify();
  }
  void Reset() {
    reset_ = true;
    rd_ev_.Notify();
    wr_ev_.Notify();
  }
  // The first error stays, because Shutdown may reach the same stream through both streams_ and
  // accepts_.
  void SessionEnded(const Error& e) {
    if (!err_) err_ = e;
    rd_ev_.Notify();
    wr_ev_.Notify();
  }
  void WakeWriter() { wr_ev_.Notify(); }

  bool IsClosed() const { return closed_; }
  // Both directions are over: ours sent its end (or the stream was reset), and the peer's ended.
  bool Finished() const { return (fin_sent || reset_) && (peer_fin_ || reset_); }

  // Flow control state, kept by the session.
  uint32_t sent = 0;              // smux 2: bytes sent (mod 2^32)
  uint32_t peer_consumed = 0;     // smux 2: what the peer reported read
  uint32_t peer_window = kSmuxInitialPeerWindow;  // smux 2: the peer's stream buffer
  uint32_t consumed = 0;          // smux 2: bytes read here (mod 2^32)
  uint64_t since_update = 0;      // smux 2, yamux: read since the last window update
  bool updated = false;           // smux 2: a window update was sent
  uint64_t send_window = yamux::kInitialWindow;  // yamux: what may still be sent
  // Falls when a frame's header is accepted and rises when Credit sends an update; a frame larger
  // than this breaks the protocol.
  uint64_t recv_window = 0;                      // yamux: what the peer may still send
  bool fin_sent = false;
  bool peer_fin_ = false;
  size_t buffered_ = 0;
  bool answered = false;        // yamux: the peer accepted or refused the stream we opened
  clock::TimerPtr open_timer;   // yamux: the open time-out of a stream we opened

 private:
  // Declared first because ex_ is initialised from it and the events and deadlines from ex_;
  // members are initialised in the order of declaration.
  std::shared_ptr<Session> sess_;
  uint32_t id_;
  net::Executor ex_;
  std::deque<std::vector<uint8_t>> rbuf_;
  // How much of the front chunk has been read already.
  size_t roff_ = 0;
  net::Event rd_ev_, wr_ev_;  // wake the reader, the writer
  net::OpDeadline rd_dl_, wr_dl_;
  // Atomic because Close sets it before moving to the executor; the flags beside it are plain.
  std::atomic<bool> closed_{false};
  // Refuses further writes. fin_sent is separate: it says that the end frame is already on its
  // way, which Close can also bring about.
  bool write_closed_ = false;
  bool reset_ = false;
  Error err_;
};

// ex_ has to be declared before carrier_ in the class, because carrier is asked for its executor
// and then moved from. Clients number their streams 1, 3, 5 and servers 2, 4, 6, so the two sides
// cannot pick the same id.
Session::Session(net::ConnPtr carrier, Wire wire, bool client, SessionConfig cfg)
    : ex_(carrier->GetExecutor()),
      carrier_(std::move(carrier)),
      wire_(wire),
      client_(client),
      cfg_(std::move(cfg)),
      next_id_(client ? 1 : 2) {
  cfg_.clock = clock::Require(cfg_.clock, "mux session");
  // A limit of 0 would make Write loop without ever advancing.
  cfg_.max_frame_size = std::max<uint32_t>(1, cfg_.max_frame_size);
  // The length field of a smux header has 16 bits; WriteData casts to it without a further check.
  if (wire_ != Wire::kYamux) cfg_.max_frame_size = std::min<uint32_t>(cfg_.max_frame_size, 65535);
  // Open and Accept send the difference to the initial window, which would wrap around if this
  // were smaller.
  if (wire_ == Wire::kYamux) cfg_.stream_window = std::max(cfg_.stream_window, yamux::kInitialWindow);
  // Keeps half the window, the threshold for updates in Credit, at 1 or more.
  cfg_.stream_window = std::max<uint32_t>(cfg_.stream_window, 2);
  reader_ = std::make_shared<net::wrap::BufferedConn>(carrier_, kReadBuffer);
  accept_ev_ = std::make_unique<net::Event>(ex_);
  budget_ev_ = std::make_unique<net::Event>(ex_);
  keep_alive_timer_ = cfg_.clock->NewTimer(ex_);
}

Session::~Session() = default;

// Starting is a separate step because the tasks call shared_from_this, which works only once a
// shared_ptr owns the session.
std::shared_ptr<Session> Session::New(net::ConnPtr carrier, Wire wire, bool client,
                                      SessionConfig cfg) {
  std::shared_ptr<Session> s(new Session(std::move(carrier), wire, client, std::move(cfg)));
  s->Start();
  return s;
}

void Session::Start() {
  // Without this the first keep-alive check would measure silence from an unset time.
  last_recv_ = cfg_.clock->Now();
  runtime::Spawn(ex_, ReadLoop(), "mux session reader");
  if (cfg_.keep_alive_interval > 0s) runtime::Spawn(ex_, KeepAlive(), "mux keep-alive");
}

bool Session::IsClosed() const { return closed_; }
Error Session::Err() const { return err_; }

Task<Error> Session::Wait() {
  auto self = shared_from_this();
  auto r = co_await done_.Wait();
  co_return r ? *r : r.error();
}

// Leaves out streams closed here that still wait for the peer's end. Those stay in streams_ and
// count toward max_streams in Open.
size_t Session::NumStreams() const {
  size_t n = 0;
  for (const auto& [id, s] : streams_) n += !s->IsClosed() && !s->Finished();
  return n;
}

Status Session::Close() {
  asio::dispatch(ex_, [self = shared_from_this()] { self->Shutdown(ErrSessionShutdown()); });
  return Ok();
}

// The first caller decides the error; later calls do nothing. closed_ and err_ are set before
// anything is woken, so a task that resumes finds both.
void Session::Shutdown(Error err) {
  if (closed_) return;
  closed_ = true;
  err_ = err;
  (void)carrier_->Close();
  for (auto& [id, s] : streams_) s->SessionEnded(err);
  for (auto& s : accepts_) s->SessionEnded(err);
  // Streams hold their session; the session lets go of them.
  streams_.clear();
  accepts_.clear();
  // Wakes what may be waiting on the session itself: acceptors, a reader paused by the buffer
  // budget, and the keep-alive task.
  accept_ev_->Notify();
  budget_ev_->Notify();
  keep_alive_timer_->Cancel();
  done_.Set(err);
}

// Only this stream: a peer may reuse an id once the stream under it is reset, and the newer
// stream under the same id stays.
void Session::Forget(const Stream& s) {
  // Erasing can drop the map's last reference, so a caller that uses the stream afterwards must
  // hold its own.
  auto it = streams_.find(s.Id());
  if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
}

Task<Result<net::ConnPtr>> Session::Open() {
  auto self = shared_from_this();
  if (closed_) co_return Fail(err_);
  if (remote_goaway_) co_return Fail(ErrRemoteGoAway());
  if (next_id_ > 0xffffffffULL) co_return Fail(ErrStreamsExhausted());
  if (streams_.size() >= cfg_.max_streams) co_return Fail(ErrTooManyStreams());
  auto id = static_cast<uint32_t>(next_id_);
  // The id is used up and the stream registered before the write waits, so a second Open gets
  // another id and an early answer from the peer finds its stream.
  next_id_ += 2;
  auto s = std::make_shared<Stream>(self, id);
  s->recv_window = cfg_.stream_window;
  streams_[id] = s;
  Status st;
  if (wire_ == Wire::kYamux) {
    // The open frame also grants the window beyond the initial one: for a stream_window of
    // 1,048,576 and yamux's initial 262,144 it carries 786,432.
    auto h = yamux::Encode({yamux::kVersion, yamux::kWindowUpdate, yamux::kSyn, id,
                            cfg_.stream_window - yamux::kInitialWindow});
    st = co_await WriteFrame(h, {});
  } else {
    auto h = smux::Encode({static_cast<uint8_t>(wire_ == Wire::kSmux2 ? 2 : 1), smux::kSyn, 0, id});
    st = co_await WriteFrame(h, {});
  }
  if (!st) {
    Forget(*s);
    co_return Fail(st.error());
  }
  if (wire_ == Wire::kYamux && cfg_.open_timeout > 0s && !closed_) {
    s->open_timer = cfg_.clock->NewTimer(ex_);
    // Weak references, so that a pending time-out keeps neither the session nor the stream alive.
    std::weak_ptr<Session> ws = self;
    std::weak_ptr<Stream> wst = s;
    s->open_timer->AsyncWait(cfg_.clock->Now() + cfg_.open_timeout,
                             [ws, wst](boost::system::error_code ec) {
                               if (ec) return;
                               auto sess = ws.lock();
                               auto st = wst.lock();
                               // The answer may have been handled while the open frame was still
                               // being written, before there was a timer to cancel; this check
                               // covers that case.
                               if (!sess || !st || st->answered) return;
                               sess->Shutdown(ErrOpenTimeout());
                             });
  }
  co_return net::ConnPtr(s);
}

Task<Result<net::ConnPtr>> Session::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!accepts_.empty()) {
      auto s = std::move(accepts_.front());
      accepts_.pop_front();
      // The acknowledgement goes out when the stream is accepted, not when it arrives, so the
      // peer's open time-out also covers the time spent in the backlog.
      if (wire_ == Wire::kYamux && !closed_) {
        EnqueueYamux(yamux::kWindowUpdate, yamux::kAck, s->Id(),
                     cfg_.stream_window - yamux::kInitialWindow);
      }
      co_return net::ConnPtr(s);
    }
    if (closed_) co_return Fail(err_);
    auto why = co_await accept_ev_->Wait();
    // A cancelled wait is reported only if there is nothing else to return; a waiting stream or
    // the session's end is handled by the next pass.
    if (why == net::OpDeadline::Reason::kCanceled && !closed_ && accepts_.empty()) {
      co_return Fail(net::ErrCanceled());
    }
  }
}

Task<Status> Session::GoAway() {
  auto self = shared_from_this();
  // From here on Incoming refuses new streams, while open ones carry on. smux has no frame for
  // this, so there the peer learns of it only by refusals.
  local_goaway_ = true;
  if (closed_) co_return Fail(err_);
  if (wire_ != Wire::kYamux) co_return Ok();
  auto h = yamux::Encode({yamux::kVersion, yamux::kGoAway, 0, 0, yamux::kGoAwayNormal});
  co_return co_await WriteFrame(h, {});
}

// ---- writing ----

Task<Status> Session::WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  auto self = shared_from_this();
  // A reference of its own, released after the guard, so the mutex outlives the lock taken on it.
  auto mu = write_mu_;
  auto g = co_await mu->Lock();
  if (!g) co_return Fail(g.error());
  // The session may have ended while this task waited for the lock.
  if (closed_) co_return Fail(err_);
  // One write per frame: the header in front of the payload.
  std::vector<uint8_t> frame;
  frame.reserve(header.size() + payload.size());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  auto w = co_await carrier_->Write(frame);
  if (!w) {
    // A frame cut short leaves the carrier unusable.
    Shutdown(w.error());
    co_return Fail(w.error());
  }
  co_return Ok();
}

bool Session::Enqueue(std::span<const uint8_t> frame) {
  if (closed_) return false;
  // The queue grows when a peer provokes answers faster than the carrier takes them; at the limit
  // the session ends instead of using more memory.
  if (control_.size() + frame.size() > cfg_.control_limit) {
    Shutdown(ErrInvalidProtocol());
    return false;
  }
  control_.insert(control_.end(), frame.begin(), frame.end());
  // One writer task at a time. It clears the flag without waiting after it finds the queue empty,
  // so a frame queued later starts a new task.
  if (!control_running_) {
    control_running_ = true;
    runtime::Spawn(ex_, FlushControl(), "mux control writer");
  }
  return true;
}

void Session::EnqueueSmux(uint8_t cmd, uint32_t id, std::span<const uint8_t> payload) {
  auto h = smux::Encode({static_cast<uint8_t>(wire_ == Wire::kSmux2 ? 2 : 1), cmd,
                         static_cast<uint16_t>(payload.size()), id});
  std::vector<uint8_t> f(h.begin(), h.end());
  f.insert(f.end(), payload.begin(), payload.end());
  Enqueue(f);
}

void Session::EnqueueYamux(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  Enqueue(yamux::Encode({yamux::kVersion, type, flags, id, length}));
}

Task<void> Session::FlushControl() {
  auto self = shared_from_this();
  while (!control_.empty() && !closed_) {
    auto mu = write_mu_;
    auto g = co_await mu->Lock();
    if (!g || closed_) break;
    // Taken only after the lock is held, so whatever was queued during the wait goes out in the
    // same write. The clear makes the moved-from vector empty for certain.
    auto out = std::move(control_);
    control_.clear();
    auto w = co_await carrier_->Write(out);
    if (!w) {
      Shutdown(w.error());
      break;
    }
  }
  control_running_ = false;
}

// ---- stream hooks ----

size_t Session::SendAvail(const Stream& s) const {
  switch (wire_) {
    case Wire::kSmux1:
      return SIZE_MAX;
    case Wire::kSmux2: {
      // Unsigned subtraction stays right across the wrap: with sent at 100 and peer_consumed at
      // 4,294,967,196, 200 bytes are in flight. The comparison below covers a peer that shrinks
      // its window under that amount.
      uint32_t inflight = s.sent - s.peer_consumed;
      return inflight >= s.peer_window ? 0 : s.peer_window - inflight;
    }
    case Wire::kYamux:
      return static_cast<size_t>(s.send_window);
  }
  return 0;
}

Task<Status> Session::WriteData(Stream& s, std::span<const uint8_t> b) {
  // The window is taken before the write waits, so that it is never spent twice.
  if (wire_ == Wire::kSmux2) s.sent += static_cast<uint32_t>(b.size());
  if (wire_ == Wire::kYamux) {
    // Cannot go below zero, because Write limits b to what SendAvail returned and does not wait in
    // between.
    s.send_window -= b.size();
    auto h = yamux::Encode({yamux::kVersion, yamux::kData, 0, s.Id(), static_cast<uint32_t>(b.size())});
    co_return co_await WriteFrame(h, b);
  }
  auto h = smux::Encode({static_cast<uint8_t>(wire_ == Wire::kSmux2 ? 2 : 1), smux::kPsh,
                         static_cast<uint16_t>(b.size()), s.Id()});
  co_return co_await WriteFrame(h, b);
}

Task<Status> Session::WriteFin(Stream& s) {
  auto self = shared_from_this();
  auto keep = s.shared_from_this();
  if (s.fin_sent) co_return Ok();
  // Set before the write waits, so that a Close in the meantime does not queue a second end frame.
  s.fin_sent = true;
  Status st;
  if (wire_ == Wire::kYamux) {
    st = co_await WriteFrame(yamux::Encode({yamux::kVersion, yamux::kWindowUpdate, yamux::kFin, s.Id(), 0}), {});
  } else {
    const auto version = static_cast<uint8_t>(wire_ == Wire::kSmux2 ? 2 : 1);
    st = co_await WriteFrame(smux::Encode({version, smux::kFin, 0, s.Id()}), {});
  }
  if (s.Finished()) Forget(s);
  co_return st;
}

void Session::Released(size_t n) {
  buffered_ -= std::min(buffered_, n);
  // Only smux 1 pauses its reader on this budget; the other two formats hold the peer back per
  // stream.
  if (wire_ == Wire::kSmux1 && buffered_ < cfg_.session_buffer) budget_ev_->Notify();
}

void Session::Consumed(Stream& s, size_t n) {
  Released(n);
  Credit(s, n);
}

void Session::Credit(Stream& s, size_t n) {
  if (closed_ || n == 0) return;
  switch (wire_) {
    case Wire::kSmux1:
      return;
    case Wire::kSmux2:
      s.consumed += static_cast<uint32_t>(n);
      s.since_update += n;
      // The first read is reported at once, because until then the peer works with the initial
      // window, not ours. After that, with a window of 262,144, an update follows each time at
      // least 131,072 more bytes are read. It carries the running total, not the difference.
      if (!s.updated || s.since_update >= cfg_.stream_window / 2) {
        s.updated = true;
        s.since_update = 0;
        EnqueueSmux(smux::kUpd, s.Id(), smux::EncodeUpdate({s.consumed, cfg_.stream_window}));
      }
      return;
    case Wire::kYamux:
      s.since_update += n;
      // With a window of 262,144, reads of 100,000 and 40,000 bytes pass the threshold of 131,072
      // on the second, and a single update grants 140,000.
      if (s.since_update >= cfg_.stream_window / 2) {
        auto delta = static_cast<uint32_t>(s.since_update);
        s.since_update = 0;
        s.recv_window += delta;
        EnqueueYamux(yamux::kWindowUpdate, 0, s.Id(), delta);
      }
      return;
  }
}

void Session::StreamClosed(const std::shared_ptr<Stream>& s) {
  // What was not read is dropped and given back to the peer's window.
  Consumed(*s, s->DropBuffered());
  if (closed_) return;
  auto it = streams_.find(s->Id());
  // False if the stream was already forgotten or a newer one has its id; an end frame would then
  // hit the wrong stream.
  bool known = it != streams_.end() && it->second == s;
  if (known && !s->fin_sent) {
    s->fin_sent = true;
    if (wire_ == Wire::kYamux) {
      EnqueueYamux(yamux::kWindowUpdate, yamux::kFin, s->Id(), 0);
    } else {
      EnqueueSmux(smux::kFin, s->Id());
    }
  }
  // Until the peer ends its side too, the stream stays registered, so that data still arriving for
  // it is dropped and credited.
  if (s->Finished()) Forget(*s);
}

// ---- reading ----

Task<Status> Session::ReadFull(std::span<uint8_t> b, bool at_frame_start) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await reader_->Read(b.subspan(got));
    if (!r) {
      // An end before the first byte of a frame is an ordinary EOF; after 3 bytes of a header, or
      // anywhere in a payload, it is unexpected.
      if (Is(r.error(), net::ErrEOF()) && (got > 0 || !at_frame_start)) {
        co_return Fail(ErrUnexpectedEOF());
      }
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Ok();
}

Task<Status> Session::Discard(size_t n) {
  std::array<uint8_t, 4096> sink;
  while (n > 0) {
    // 10,000 bytes are read as 4,096, 4,096 and 1,808, so a large frame needs no large buffer.
    size_t k = std::min(n, sink.size());
    auto st = co_await ReadFull(std::span<uint8_t>(sink).first(k), false);
    if (!st) co_return st;
    n -= k;
  }
  co_return Ok();
}

Task<void> Session::ReadLoop() {
  auto self = shared_from_this();
  Error err = co_await ReadFrames();
  if (!closed_ && (Is(err, ErrInvalidProtocol()) || Is(err, ErrWindowExceeded())) &&
      wire_ == Wire::kYamux) {
    // Tell the peer why before the carrier goes (best effort, not waiting behind other frames).
    auto h = yamux::Encode({yamux::kVersion, yamux::kGoAway, 0, 0, yamux::kGoAwayProtocolError});
    // If another frame is being written, this one would land in the middle of it, so the notice is
    // skipped.
    if (write_mu_->TryLock()) {
      (void)co_await carrier_->Write(h);
      write_mu_->Unlock();
    }
  }
  Shutdown(err);
}

Task<Error> Session::ReadFrames() {
  for (;;) {
    // smux 1 has no stream windows, so leaving the carrier unread is the only brake, and it stops
    // all streams together. The check comes between frames, so the total can pass the budget by up
    // to one frame.
    while (wire_ == Wire::kSmux1 && buffered_ >= cfg_.session_buffer && !closed_) {
      (void)co_await budget_ev_->Wait();
    }
    if (closed_) co_return err_;
    // (No co_await inside a conditional expression: some compilers destroy its result twice.)
    Error e;
    if (wire_ == Wire::kYamux) {
      e = co_await ReadYamuxFrame();
    } else {
      e = co_await ReadSmuxFrame();
    }
    if (e) co_return e;
    if (closed_) co_return err_;
  }
}

std::shared_ptr<Stream> Session::Incoming(uint32_t id) {
  // The caller turns a null result into a refusal on the wire: an end frame in smux, a reset in
  // yamux.
  if (local_goaway_ || closed_ || accepts_.size() >= cfg_.accept_backlog ||
      streams_.size() >= cfg_.max_streams) {
    return nullptr;
  }
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  s->recv_window = cfg_.stream_window;
  streams_[id] = s;
  accepts_.push_back(s);
  accept_ev_->Notify();
  return s;
}

Task<Error> Session::ReadSmuxFrame() {
  std::array<uint8_t, smux::kHeaderSize> hb;
  if (auto st = co_await ReadFull(hb, true); !st) co_return st.error();
  // Any frame counts as a sign of life, not only keep-alives.
  last_recv_ = cfg_.clock->Now();
  const uint8_t version = wire_ == Wire::kSmux2 ? 2 : 1;
  auto h = smux::Decode(hb);
  if (auto st = smux::Check(h, version); !st) co_return st.error();
  auto it = streams_.find(h.stream);
  // A reference of its own, because the map can change while the payload is awaited.
  std::shared_ptr<Stream> s = it == streams_.end() ? nullptr : it->second;
  switch (h.cmd) {
    case smux::kNop:
      co_return Error();
    case smux::kSyn:
      if (s) co_return Error();  // a repeated open changes nothing
      if (!Incoming(h.stream)) EnqueueSmux(smux::kFin, h.stream);
      co_return Error();
    case smux::kFin:
      if (s) {
        s->PeerFin();
        if (s->Finished()) Forget(*s);
      }
      co_return Error();
    case smux::kUpd: {
      // Read even if the stream is unknown; otherwise these bytes would be taken for the next
      // header.
      std::array<uint8_t, smux::kUpdateSize> ub;
      if (auto st = co_await ReadFull(ub, false); !st) co_return st.error();
      if (s) {
        auto u = smux::DecodeUpdate(ub);
        s->peer_consumed = u.consumed;
        s->peer_window = u.window;
        s->WakeWriter();
      }
      co_return Error();
    }
    case smux::kPsh: {
      if (!s || s->IsClosed() || s->peer_fin_) {
        if (auto st = co_await Discard(h.length); !st) co_return st.error();
        // Credits the stream's window only: these bytes were never added to the session's total,
        // so Released must not be called for them.
        if (s) Credit(*s, h.length);
        co_return Error();
      }
      // Allows the larger of the two windows, since the peer may send up to the initial one before
      // it has seen ours.
      if (wire_ == Wire::kSmux2 &&
          s->buffered_ + h.length > std::max(kSmuxInitialPeerWindow, cfg_.stream_window)) {
        co_return ErrWindowExceeded();
      }
      std::vector<uint8_t> data(h.length);
      if (auto st = co_await ReadFull(data, false); !st) co_return st.error();
      if (data.empty()) co_return Error();
      // The stream may have been closed while its payload was being read.
      if (s->IsClosed()) {
        Credit(*s, data.size());
        co_return Error();
      }
      buffered_ += data.size();
      s->Push(std::move(data));
      co_return Error();
    }
  }
  co_return ErrInvalidProtocol();
}

Task<Error> Session::ReadYamuxFrame() {
  std::array<uint8_t, yamux::kHeaderSize> hb;
  if (auto st = co_await ReadFull(hb, true); !st) co_return st.error();
  last_recv_ = cfg_.clock->Now();
  auto h = yamux::Decode(hb);
  if (auto st = yamux::Check(h); !st) co_return st.error();
  if (h.type == yamux::kPing) {
    if (h.flags & yamux::kSyn) {
      // The answer repeats the ping's value, by which the sender matches it to its own.
      EnqueueYamux(yamux::kPing, yamux::kAck, 0, h.length);
    } else if ((h.flags & yamux::kAck) && ping_outstanding_ && h.length == ping_id_) {
      ping_outstanding_ = false;
    }
    co_return Error();
  }
  if (h.type == yamux::kGoAway) {
    // A normal go-away only stops new streams from being opened here; any other code ends the
    // session.
    if (h.length == yamux::kGoAwayNormal) {
      remote_goaway_ = true;
      co_return Error();
    }
    co_return Errorf("remote go away: %d", h.length);
  }
  auto it = streams_.find(h.stream);
  std::shared_ptr<Stream> s = it == streams_.end() ? nullptr : it->second;
  // Handled before the type, because a stream may be opened by a window update or by its first
  // data frame. If refused, s stays null and the payload is skipped below.
  if (h.flags & yamux::kSyn) {
    if (s) co_return ErrInvalidProtocol();  // the id is in use
    s = Incoming(h.stream);
    if (!s) EnqueueYamux(yamux::kWindowUpdate, yamux::kRst, h.stream, 0);
  }
  if (h.type == yamux::kWindowUpdate) {
    if (s) {
      s->send_window += h.length;
      // The sum is kept in 64 bits, so going past 4,294,967,295 is noticed instead of wrapping to
      // a small window.
      if (s->send_window > 0xffffffffULL) co_return ErrInvalidProtocol();
      s->WakeWriter();
    }
  } else if (h.length > 0) {
    if (!s) {
      // Data for a stream that is gone or refused: read past it (no stream here may be sent more
      // than a window, so anything larger is not a frame this session would have allowed).
      if (h.length > cfg_.stream_window) co_return ErrWindowExceeded();
      if (auto st = co_await Discard(h.length); !st) co_return st.error();
    } else {
      // Checked before the allocation, so the peer cannot make this side reserve more than the
      // window it was granted.
      if (h.length > s->recv_window) co_return ErrWindowExceeded();
      s->recv_window -= h.length;
      std::vector<uint8_t> data(h.length);
      if (auto st = co_await ReadFull(data, false); !st) co_return st.error();
      if (s->IsClosed() || s->peer_fin_) {
        Credit(*s, data.size());  // nobody reads it: dropped, and the window given back
      } else {
        buffered_ += data.size();
        s->Push(std::move(data));
      }
    }
  }
  if (!s) co_return Error();
  // open_timer is null for streams the peer opened, and for our own while the open frame is still
  // being written.
  if ((h.flags & (yamux::kAck | yamux::kRst)) && !s->answered) {
    s->answered = true;
    if (s->open_timer) s->open_timer->Cancel();
  }
  if (h.flags & yamux::kRst) {
    s->Reset();
    // Unread data is lost on a reset. The bytes leave the session's total, but no window update is
    // sent for a stream that is gone.
    Released(s->DropBuffered());
    Forget(*s);
    co_return Error();
  }
  // Comes after the payload, so data in the same frame as the end is buffered before the reader
  // learns of the end.
  if (h.flags & yamux::kFin) {
    s->PeerFin();
    if (s->Finished()) Forget(*s);
  }
  co_return Error();
}

Task<void> Session::KeepAlive() {
  auto self = shared_from_this();
  for (;;) {
    // The session may have ended before this task first ran: a cancel before the wait is lost.
    if (closed_) co_return;
    auto st = co_await keep_alive_timer_->Wait(cfg_.clock->Now() + cfg_.keep_alive_interval);
    if (!st || closed_) co_return;
    if (wire_ == Wire::kYamux) {
      // The previous ping had a whole interval to be answered: at 30 seconds, a ping sent at 30
      // that is still open at 60 ends the session.
      if (ping_outstanding_) {
        Shutdown(ErrKeepAliveTimeout());
        co_return;
      }
      ping_outstanding_ = true;
      ++ping_id_;
      EnqueueYamux(yamux::kPing, yamux::kSyn, 0, ping_id_);
    } else {
      // With an interval of 10 seconds and a time-out of 30, a peer last heard at 0 is sent frames
      // at 10 and 20 and given up at 30.
      if (cfg_.keep_alive_timeout > 0s && cfg_.clock->Now() - last_recv_ >= cfg_.keep_alive_timeout) {
        Shutdown(ErrKeepAliveTimeout());
        co_return;
      }
      EnqueueSmux(smux::kNop, 0);
    }
  }
}

}  // namespace orvane::transport::mux
