/*
 * Runs streams as HTTP/2 CONNECT requests over one carrier connection, with nghttp2 doing the
 * framing. ReadLoop feeds carrier bytes to nghttp2, whose callbacks fill the per-stream State and
 * wake its waiters. H2Stream reads and writes only the buffers in State, then calls Kick, which
 * starts WriteLoop to collect nghttp2's output and send it. The nghttp2 session and the State
 * buffers have no lock, so they must be touched only on the carrier's executor. Shutdown is the
 * single end of a session: it closes the carrier and fails every stream.
 */
#include "transport/mux/h2mux.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <cstring>

#include "common/net/io.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::mux {

namespace {

// Lets a smux or yamux session stand where a Carrier is expected; every call goes straight to the
// session, which it shares ownership of.
class SessionAsCarrier final : public Carrier {
 public:
  explicit SessionAsCarrier(SessionPtr s) : s_(std::move(s)) {}
  Task<Result<net::ConnPtr>> Open() override { return s_->Open(); }
  Status Close() override { return s_->Close(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  bool RemoteGoneAway() const override { return s_->RemoteGoneAway(); }
  size_t NumStreams() const override { return s_->NumStreams(); }

 private:
  SessionPtr s_;
};

}  // namespace

CarrierPtr SessionCarrier(SessionPtr s) { return std::make_shared<SessionAsCarrier>(std::move(s)); }

// What the session and an H2Stream share about one stream. The session's map holds it until
// nghttp2 closes the stream or the session shuts down; the H2Stream holds it longer, so buffered
// data and the final error can still be read afterwards.
struct H2Session::State {
  State(const net::Executor& ex, clock::ClockPtr clock) : ev(ex), open_deadline(ex, std::move(clock)) {}
  int32_t id = 0;
  std::deque<uint8_t> in;
  std::deque<uint8_t> out;
  bool out_eof = false;      // CloseWrite: the request body ends once out is sent
  // Set by ReadBody when it runs out of data. Whoever adds data or ends the body must clear it and
  // resume the stream, or nghttp2 never asks for the body again.
  bool deferred = false;     // the session waits for more of out
  bool headers = false;      // the response head arrived
  int status = 0;
  bool remote_eof = false;   // the response body ended
  bool ended = false;        // the stream is closed (reset, or both ways done)
  std::string method;        // server: the request's method
  Error err;
  net::Event ev;
  net::OpDeadline open_deadline;  // until the answer arrives
};

class H2Stream final : public net::Conn, public net::wrap::WriteCloser {
 public:
  H2Stream(std::shared_ptr<H2Session> s, std::shared_ptr<H2Session::State> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  // Dropping the last reference resets the stream if it is still live.
  ~H2Stream() override { (void)Close(); }
  net::Executor GetExecutor() const override { return s_->carrier_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> CloseWrite() override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return s_->carrier_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return s_->carrier_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  std::shared_ptr<H2Session> s_;
  std::shared_ptr<H2Session::State> st_;
  // Atomic because Close may run on another thread than Read and Write.
  std::atomic<bool> closed_{false};
};

namespace {

// The user data is a bare pointer to the session. It stays valid because the session owns h2_ and
// deletes it in its destructor.
H2Session* Of(void* ud) { return static_cast<H2Session*>(ud); }

// nghttp2 calls this from within WriteLoop's mem_send when a stream may send body data. It moves
// at most length bytes out of the buffer: with 10 bytes queued and a length of 4, three calls give
// 4, 4 and 2.
ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* src, void*) {
  auto* st = static_cast<H2Session::State*>(src->ptr);
  const size_t n = std::min(length, st->out.size());
  std::copy_n(st->out.begin(), n, buf);
  st->out.erase(st->out.begin(), st->out.begin() + static_cast<ptrdiff_t>(n));
  // Wakes a Write that waits for room in the buffer.
  st->ev.Notify();
  // Tested before the empty case, so that a body closed with nothing left ends instead of being
  // deferred. The end flag can travel with the last bytes.
  if (st->out.empty() && st->out_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

H2Session::H2Session(net::ConnPtr carrier, clock::ClockPtr clock)
    : carrier_(std::move(carrier)), clock_(clock::Require(std::move(clock), "h2mux session")) {}

H2Session::~H2Session() {
  if (h2_) nghttp2_session_del(h2_);
}

std::shared_ptr<H2Session> H2Session::New(net::ConnPtr carrier, clock::ClockPtr clock) {
  return Make(std::move(carrier), std::move(clock), false);
}

std::shared_ptr<H2Session> H2Session::NewServer(net::ConnPtr carrier, clock::ClockPtr clock) {
  return Make(std::move(carrier), std::move(clock), true);
}

std::shared_ptr<H2Session> H2Session::Make(net::ConnPtr carrier, clock::ClockPtr clock,
                                           bool server) {
  auto s = std::shared_ptr<H2Session>(new H2Session(std::move(carrier), std::move(clock)));
  s->server_ = server;
  s->accept_ev_ = std::make_unique<net::Event>(s->carrier_->GetExecutor());
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) -> int {
        H2Session* s = Of(ud);
        // Only requests arriving at a server create a State here; the client's are registered by
        // Open.
        if (!s->server_ || f->hd.type != NGHTTP2_HEADERS ||
            f->headers.cat != NGHTTP2_HCAT_REQUEST) {
          return 0;
        }
        auto st = std::make_shared<State>(s->carrier_->GetExecutor(), s->clock_);
        st->id = f->hd.stream_id;
        s->streams_[st->id] = std::move(st);
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* ud) -> int {
        if (f->hd.type != NGHTTP2_HEADERS) return 0;
        auto it = Of(ud)->streams_.find(f->hd.stream_id);
        if (it == Of(ud)->streams_.end()) return 0;
        const std::string_view key(reinterpret_cast<const char*>(name), namelen);
        if (key == ":method") {
          it->second->method.assign(reinterpret_cast<const char*>(value), valuelen);
        }
        if (key == ":status") {
          int code = 0;
          // Builds the number digit by digit: "200" goes through 2, 20 and 200.
          for (size_t i = 0; i < valuelen; ++i) code = code * 10 + (value[i] - '0');
          it->second->status = code;
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) -> int {
        H2Session* s = Of(ud);
        // Handled before the stream lookup because a go-away belongs to the connection. Running
        // streams continue; only Open refuses from now on.
        if (f->hd.type == NGHTTP2_GOAWAY) {
          s->goaway_ = true;
          return 0;
        }
        auto it = s->streams_.find(f->hd.stream_id);
        if (it == s->streams_.end()) return 0;
        State& st = *it->second;
        if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
            !st.headers) {
          st.headers = true;
          // The headers flag guards this, so a later header block on the same stream cannot queue
          // it for Accept twice.
          if (s->server_) s->Requested(it->second);
        }
        if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
            (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          st.remote_eof = true;
        }
        st.ev.Notify();
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
              void* ud) -> int {
        auto it = Of(ud)->streams_.find(id);
        if (it == Of(ud)->streams_.end()) return 0;
        // Nothing is given back to the flow-control window here. That bounds this buffer: the peer
        // must stop once the stream window is used up, until Read consumes.
        it->second->in.insert(it->second->in.end(), data, data + len);
        it->second->ev.Notify();
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* ud) -> int {
        H2Session* s = Of(ud);
        auto it = s->streams_.find(id);
        if (it == s->streams_.end()) return 0;
        State& st = *it->second;
        st.ended = true;
        // A clean close leaves err empty, so that Read reports the end of the stream rather than a
        // failure.
        if (code != NGHTTP2_NO_ERROR) {
          st.err = Errorf("h2mux: stream reset: %s", nghttp2_http2_strerror(code));
        }
        st.ev.Notify();
        // Must come last: st refers into the State, and the map may hold its last reference.
        s->streams_.erase(it);
        return 0;
      });
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // The window is given back as readers take the data, not on arrival.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (server) {
    // A client closes every stream it is done with by a reset (it need not wait for our end), so
    // a busy carrier resets far more streams than the library's guard against reset floods
    // allows (1,000, then 33 a second); past it every new stream would be refused. The carrier
    // came through an authenticated proxy connection, and each stream is bounded by its window.
    nghttp2_option_set_stream_reset_rate_limit(opt, UINT64_MAX, UINT64_MAX);
  }
  if (server) {
    nghttp2_session_server_new2(&s->h2_, cbs, s.get(), opt);
  } else {
    nghttp2_session_client_new2(&s->h2_, cbs, s.get(), opt);
  }
  // nghttp2 keeps its own copies of the options and callbacks, so both are freed once the session
  // exists.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(s->h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream id 0 means the whole connection. The setting above covers only the windows of single
  // streams, so this one has to be raised separately.
  nghttp2_session_set_local_window_size(s->h2_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
  runtime::Spawn(s->carrier_->GetExecutor(), s->ReadLoop(), "h2mux reader");
  // Sends the settings queued above without waiting for a first stream.
  s->Kick();
  return s;
}

// Answers a complete request head. It runs inside nghttp2's receive callback, so it only queues
// frames; the Kick in ReadLoop sends them.
void H2Session::Requested(const std::shared_ptr<State>& st) {
  if (st->method != "CONNECT" || closed_) {
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  static const char kStatus[] = ":status", k200[] = "200";
  nghttp2_nv nva[] = {
      {(uint8_t*)kStatus, (uint8_t*)k200, sizeof kStatus - 1, sizeof k200 - 1,
       NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE},
  };
  nghttp2_data_provider prov{};
  // A bare pointer: the State must stay in streams_ for as long as nghttp2 can ask for the body.
  prov.source.ptr = st.get();
  prov.read_callback = ReadBody;
  if (nghttp2_submit_response(h2_, st->id, nva, 1, &prov) != 0) {
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // H2Stream::Read serves both sides and fails on any status but 200, so the server records its
  // own answer.
  st->status = 200;
  accepts_.push_back(st);
  accept_ev_->Notify();
}

Task<Result<net::ConnPtr>> H2Session::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!accepts_.empty()) {
      auto st = std::move(accepts_.front());
      accepts_.pop_front();
      co_return net::ConnPtr(std::make_shared<H2Stream>(self, std::move(st)));
    }
    // Shutdown empties the queue, so after it waiting callers get the session's error.
    if (closed_) co_return Fail(err_ ? err_ : ErrSessionShutdown());
    co_await accept_ev_->Wait();
  }
}

void H2Session::Kick() {
  if (writing_ || closed_) return;
  // Set before the loop is spawned, so that further calls until it starts do not spawn a second
  // writer, which could interleave its output.
  writing_ = true;
  runtime::Spawn(carrier_->GetExecutor(), WriteLoop(), "h2mux writer");
}

Task<void> H2Session::WriteLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> batch;
  while (!closed_) {
    batch.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) {
        writing_ = false;
        Shutdown(Errorf("h2mux: %s", nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      // Copied because nghttp2's pointer is valid only until the next mem_send call.
      batch.insert(batch.end(), data, data + n);
      // Caps one batch so that a busy session still writes regularly. The test follows the append,
      // so a batch can exceed 256 KiB by part of one chunk.
      if (batch.size() >= 256 * 1024) break;
    }
    if (batch.empty()) break;
    // Frames queued during this wait find writing_ set and start no writer; the next round of the
    // outer loop picks them up.
    if (auto w = co_await net::WriteAll(*carrier_, batch); !w) {
      writing_ = false;
      Shutdown(w.error());
      co_return;
    }
  }
  // There is no suspension between finding nothing to send and this line, so no Kick on the
  // executor is lost in between.
  writing_ = false;
}

Task<void> H2Session::ReadLoop() {
  // Keeps the session alive while the loop runs, even when no stream or caller holds it.
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536);
  while (!closed_) {
    auto r = co_await carrier_->Read(buf);
    if (!r) {
      Shutdown(r.error());
      co_return;
    }
    // Runs the callbacks set up in Make before it returns, so the stream states are up to date
    // afterwards.
    ssize_t used = nghttp2_session_mem_recv(h2_, buf.data(), *r);
    if (used < 0) {
      Shutdown(Errorf("h2mux: %s", nghttp2_strerror(static_cast<int>(used))));
      co_return;
    }
    // Received frames can call for output, such as acknowledgements, ping replies or answers to
    // requests.
    Kick();
  }
}

void H2Session::Shutdown(Error e) {
  if (closed_) return;
  // Set first, so that a repeated call returns at once and the first error is the one kept.
  closed_ = true;
  err_ = std::move(e);
  (void)carrier_->Close();
  accepts_.clear();
  accept_ev_->Notify();
  // Taken out of the session before the waiters are woken, so the loop does not depend on the
  // member map.
  auto streams = std::move(streams_);
  for (auto& [id, st] : streams) {
    st->ended = true;
    // A stream that already failed for its own reason keeps that error.
    if (!st->err) st->err = err_;
    st->ev.Notify();
  }
}

Status H2Session::Close() {
  Shutdown(ErrSessionShutdown());
  return Ok();
}

// Returns without waiting for the server's answer. Writes may follow at once, while a refusal, a
// missing answer or the open timeout shows up in the first Read.
Task<Result<net::ConnPtr>> H2Session::Open() {
  if (server_) co_return Fail(Error::New("h2mux: the server side opens no streams"));
  if (closed_) co_return Fail(err_ ? err_ : ErrSessionShutdown());
  if (goaway_) co_return Fail(ErrRemoteGoAway());
  auto st = std::make_shared<State>(carrier_->GetExecutor(), clock_);
  st->open_deadline.Set(clock_->Now() + kH2OpenTimeout);
  static const char kMethod[] = ":method", kConnect[] = "CONNECT", kAuthority[] = ":authority",
                    kLocalhost[] = "localhost";
  // A CONNECT request carries only a method and an authority, without scheme or path.
  nghttp2_nv nva[] = {
      {(uint8_t*)kMethod, (uint8_t*)kConnect, sizeof kMethod - 1, sizeof kConnect - 1,
       NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE},
      {(uint8_t*)kAuthority, (uint8_t*)kLocalhost, sizeof kAuthority - 1, sizeof kLocalhost - 1,
       NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE},
  };
  nghttp2_data_provider prov{};
  prov.source.ptr = st.get();
  prov.read_callback = ReadBody;
  const int32_t id = nghttp2_submit_request(h2_, nullptr, nva, 2, &prov, nullptr);
  if (id < 0) {
    // Stream ids are never reused within a connection. Running out has its own error, so a caller
    // can tell it from other failures.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) co_return Fail(ErrStreamsExhausted());
    co_return Fail(Errorf("h2mux: %s", nghttp2_strerror(id)));
  }
  st->id = id;
  // Registered before anything is sent, so the callbacks find the State when the answer comes.
  streams_[id] = st;
  Kick();
  co_return net::ConnPtr(std::make_shared<H2Stream>(shared_from_this(), std::move(st)));
}

Task<Result<size_t>> H2Stream::Read(std::span<uint8_t> b) {
  H2Session::State& st = *st_;
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    if (st.headers && st.status != 200) {
      co_return Fail(Errorf("h2mux: unexpected status: %d", st.status));
    }
    // Buffered data comes before errors and the end of the stream, so bytes that arrived ahead of
    // a reset are still delivered.
    if (st.headers && !st.in.empty()) {
      const size_t n = std::min(b.size(), st.in.size());
      std::copy_n(st.in.begin(), n, b.begin());
      st.in.erase(st.in.begin(), st.in.begin() + static_cast<ptrdiff_t>(n));
      if (!s_->closed_) {
        // Reopens the window by the bytes just taken; the Kick lets the resulting window update go
        // out.
        nghttp2_session_consume(s_->h2_, st.id, n);
        s_->Kick();
      }
      co_return n;
    }
    if (st.err) co_return Fail(st.err);
    if (st.remote_eof || st.ended) {
      if (!st.headers) co_return Fail(Error::New("h2mux: stream ended without an answer"));
      co_return Fail(net::ErrEOF());
    }
    if (!st.headers && st.open_deadline.Expired()) {
      (void)Close();
      co_return Fail(Error::New("h2mux: stream open timed out"));
    }
    // The timeout covers only the wait for the answer. Once the head is there, a read waits
    // without limit.
    auto* deadline = st.headers ? nullptr : &st.open_deadline;
    co_await st.ev.Wait(deadline);
  }
}

Task<Result<size_t>> H2Stream::Write(std::span<const uint8_t> b) {
  H2Session::State& st = *st_;
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    if (st.err) co_return Fail(st.err);
    if (st.ended || st.out_eof || s_->closed_) co_return Fail(net::ErrClosedPipe());
    // Checked before appending, and b is then taken whole, so the buffer can pass the limit by up
    // to one write. Success means queued, not sent.
    if (st.out.size() < kH2SendBuffer) break;
    co_await st.ev.Wait();
  }
  st.out.insert(st.out.end(), b.begin(), b.end());
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(s_->h2_, st.id);
  }
  s_->Kick();
  co_return b.size();
}

Task<Status> H2Stream::CloseWrite() {
  H2Session::State& st = *st_;
  if (closed_ || st.out_eof || st.ended || s_->closed_) co_return Ok();
  // Data already queued is still sent; ReadBody sets the end flag once the buffer is empty.
  st.out_eof = true;
  // An idle body is deferred, so without the resume the end would never be sent.
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(s_->h2_, st.id);
  }
  s_->Kick();
  co_return Ok();
}

Status H2Stream::Close() {
  // Only the first call goes on, so an explicit Close followed by the destructor sends a single
  // reset.
  if (closed_.exchange(true)) return Ok();
  // Close may be called from any thread; the reset is sent from the carrier's executor.
  boost::asio::dispatch(s_->carrier_->GetExecutor(), [s = s_, st = st_] {
    // Checked on the executor, where the stream or session may have ended since Close was called.
    // The captured pointers keep both alive even if the H2Stream is already gone.
    if (!st->ended && !s->closed_) {
      nghttp2_submit_rst_stream(s->h2_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      s->Kick();
    }
    // Wakes a pending Read or Write, which then sees closed_ and fails.
    st->ev.Notify();
  });
  return Ok();
}

}  // namespace orvane::transport::mux
