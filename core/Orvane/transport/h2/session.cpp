#include "transport/h2/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/runtime/runtime.h"

namespace orvane::transport::h2 {

namespace asio = boost::asio;

namespace {

constexpr size_t kBatch = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

Error H2Error(int rv) { return Errorf("http2: %s", std::string(nghttp2_strerror(rv))); }

// Whether the calling coroutine runs on ex.
Task<bool> Here(const net::Executor& ex) {
  auto cur = co_await asio::this_coro::executor;
  co_return cur == ex;
}

Error Canceled() { return net::ErrCanceled(); }

}  // namespace

const std::string* FindHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The nghttp2 callbacks, with access to both classes.
struct ClientSession::Cb {
  static ClientSession* S(void* ud) { return static_cast<ClientSession*>(ud); }
  static Stream* Find(ClientSession* s, int32_t id) {
    auto it = s->streams_.find(id);
    return it == s->streams_.end() ? nullptr : it->second.get();
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* st = Find(S(ud), frame->hd.stream_id);
    if (!st) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (st->response_) {
      st->trailers_.emplace_back(std::move(n), std::move(v));
    } else if (n == ":status") {
      st->pending_head_.status = std::atoi(v.c_str());
    } else {
      st->pending_head_.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    ClientSession* s = S(ud);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s->goaway_ = true;
      s->usable_ = false;
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      s->ping_sent_.reset();
    }
    Stream* st = Find(s, frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->response_) {
      if (st->pending_head_.status >= 200) {
        st->response_ = std::move(st->pending_head_);
      } else {
        st->pending_head_ = {};  // an informational head: the final one follows
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->end_received_ = true;
    }
    return 0;
  }

  static int OnData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    ClientSession* s = S(ud);
    Stream* st = Find(s, id);
    if (!st || st->reset_by_us_) {
      // Nobody reads these bytes: give their share of the connection window back at once.
      nghttp2_session_consume_connection(h2, len);
      return 0;
    }
    st->recv_.Append(data, len);
    s->buffered_ += len;
    s->peak_buffered_ = std::max(s->peak_buffered_, s->buffered_);
    return 0;
  }

  static int OnStreamClose(nghttp2_session* h2, int32_t id, uint32_t code, void* ud) {
    ClientSession* s = S(ud);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    StreamPtr st = it->second;
    s->streams_.erase(it);
    st->closed_ = true;
    st->close_code_ = code;
    if (st->reset_by_us_) {
      size_t unread = st->recv_.Size();
      s->buffered_ -= unread;
      st->recv_.Clear();
      if (unread) nghttp2_session_consume_connection(h2, unread);
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* st = static_cast<Stream*>(src->ptr);
    size_t have = st->send_.size() - st->send_off_;
    if (have == 0) {
      if (st->write_closed_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, have);
    std::memcpy(buf, st->send_.data() + st->send_off_, n);
    st->send_off_ += n;
    if (st->send_off_ == st->send_.size()) {
      st->send_.clear();
      st->send_off_ = 0;
      if (st->write_closed_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
};

ClientSession::ClientSession(net::ConnPtr conn, SessionOptions opt)
    : conn_(std::move(conn)), ex_(conn_->GetExecutor()), opt_(std::move(opt)), event_(ex_) {}

ClientSession::~ClientSession() {
  if (h2_) nghttp2_session_del(h2_);
  if (conn_) (void)conn_->Close();
}

Result<ClientSessionPtr> ClientSession::Start(net::ConnPtr conn, SessionOptions opt) {
  auto s = ClientSessionPtr(new ClientSession(std::move(conn), std::move(opt)));
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Cb::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Cb::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Cb::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Cb::OnStreamClose);
  nghttp2_option* o;
  nghttp2_option_new(&o);
  // Windows open again only as readers take bytes out (Stream::Read).
  nghttp2_option_set_no_auto_window_update(o, 1);
  int rv = nghttp2_session_client_new2(&s->h2_, cbs, s.get(), o);
  nghttp2_option_del(o);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return orvane::Fail(H2Error(rv));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, s->opt_.stream_window},
  };
  rv = nghttp2_submit_settings(s->h2_, NGHTTP2_FLAG_NONE, iv, 2);
  if (rv == 0 && s->opt_.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    rv = nghttp2_session_set_local_window_size(s->h2_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<int32_t>(s->opt_.connection_window));
  }
  if (rv != 0) return orvane::Fail(H2Error(rv));
  if (s->opt_.clock) s->last_frame_ = s->opt_.clock->Now();
  runtime::Spawn(s->ex_, [s]() { return s->ReadLoop(); }, "h2 read");
  runtime::Spawn(s->ex_, [s]() { return s->WriteLoop(); }, "h2 write");
  if (s->opt_.clock && s->opt_.ping_interval.count() > 0) {
    runtime::Spawn(s->ex_, [s]() { return s->PingLoop(); }, "h2 ping");
  }
  return s;
}

void ClientSession::Fail(Error e) {
  usable_ = false;
  if (!err_) err_ = std::move(e);
  if (conn_) (void)conn_->Close();
  if (ping_timer_) ping_timer_->Cancel();
  // Nothing moves a stream any more (its operations see err_), and each stream holds the session:
  // the session lets go of them, whoever holds a stream still reads what it received.
  auto ended = std::move(streams_);
  streams_.clear();
  Wake();
}

void ClientSession::Close(Error why) {
  usable_ = false;
  asio::post(ex_, [self = shared_from_this(), why] { self->Fail(why); });
}

Task<Result<StreamPtr>> ClientSession::OpenHere(Headers request, bool with_body) {
  co_return Open(request, with_body);
}

Task<Result<StreamPtr>> ClientSession::OpenAsync(Headers request, bool with_body) {
  auto self = shared_from_this();
  net::Executor ex = ex_;
  bool here = co_await Here(ex);
  if (!here) co_return co_await runtime::AwaitOn(ex, self->OpenHere(std::move(request), with_body));
  auto r = self->Open(request, with_body);
  co_return r;
}

bool ClientSession::CanTakeNewStream() const {
  if (err_ || goaway_) return false;
  if (nghttp2_session_get_next_stream_id(h2_) >= (1u << 31) - 1) return false;
  uint32_t max = nghttp2_session_get_remote_settings(h2_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_.size() < max;
}

uint32_t ClientSession::PeerMaxConcurrentStreams() const {
  return nghttp2_session_get_remote_settings(h2_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

Result<StreamPtr> ClientSession::Open(const Headers& request, bool with_body) {
  if (err_) return orvane::Fail(err_);
  if (goaway_) return orvane::Fail(Error::New("http2: server sent GOAWAY and closed the connection"));
  std::vector<nghttp2_nv> nva;
  nva.reserve(request.size());
  for (const auto& [k, v] : request) {
    nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto st = StreamPtr(new Stream(shared_from_this()));
  nghttp2_data_provider prov{};
  prov.source.ptr = st.get();
  prov.read_callback = Cb::ReadBody;
  int32_t id = nghttp2_submit_request(h2_, nullptr, nva.data(), nva.size(),
                                      with_body ? &prov : nullptr, nullptr);
  if (id < 0) return orvane::Fail(H2Error(id));
  st->id_ = id;
  if (!with_body) st->write_closed_ = true;
  streams_[id] = st;
  Wake();
  return st;
}

Task<void> ClientSession::ReadLoop() {
  std::vector<uint8_t> buf(kReadChunk);
  while (!err_) {
    auto n = co_await conn_->Read(buf);
    if (!n) {
      Fail(Is(n.error(), net::ErrEOF()) ? Error::New("unexpected EOF") : n.error());
      break;
    }
    if (opt_.clock) last_frame_ = opt_.clock->Now();
    ssize_t used = nghttp2_session_mem_recv(h2_, buf.data(), *n);
    if (used < 0) {
      Fail(H2Error(static_cast<int>(used)));
      break;
    }
    Wake();
  }
  // Every stream learns of the end.
  Wake();
}

Task<void> ClientSession::WriteLoop() {
  std::vector<uint8_t> out;
  out.reserve(kBatch);
  while (!err_) {
    out.clear();
    while (out.size() < kBatch) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &p);
      if (n < 0) {
        Fail(H2Error(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      out.insert(out.end(), p, p + n);
    }
    if (!out.empty()) {
      auto w = co_await conn_->Write(out);
      if (!w) {
        Fail(w.error());
        co_return;
      }
      Wake();  // writers waiting for room in their send buffers
      continue;
    }
    if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
      Fail(Error::New("http2: connection finished"));
      co_return;
    }
    co_await event_.Wait();
  }
}

Task<void> ClientSession::PingLoop() {
  auto self = shared_from_this();
  // The timer is the session's so that the end of the session (Fail) cancels the wait: a closed
  // session keeps neither itself nor its executor's work for up to one interval.
  ping_timer_ = opt_.clock->NewTimer(ex_);
  while (!err_) {
    auto slept = co_await ping_timer_->Wait(opt_.clock->Now() + opt_.ping_interval);
    if (!slept || err_) co_return;
    auto now = opt_.clock->Now();
    if (ping_sent_) {
      if (now - *ping_sent_ >= opt_.ping_timeout) {
        Fail(Error::New("http2: client connection lost"));
        co_return;
      }
      continue;
    }
    if (now - last_frame_ >= opt_.ping_interval) {
      ping_sent_ = now;
      nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr);
      Wake();
    }
  }
}

// Stream

net::Executor Stream::GetExecutor() const { return session_->ex_; }

Error Stream::StreamError() const {
  if (close_code_ != NGHTTP2_NO_ERROR) {
    return Errorf("http2: stream error: %s", std::string(nghttp2_http2_strerror(close_code_)));
  }
  if (session_->err_) return session_->err_;
  return Error::New("http2: stream closed");
}

Task<Result<Response>> Stream::AwaitResponse() {
  auto self = shared_from_this();
  net::Executor ex = session_->ex_;
  bool here = co_await Here(ex);
  if (!here) co_return co_await runtime::AwaitOn(ex, self->AwaitResponseHere());
  auto r = co_await self->AwaitResponseHere();
  co_return r;
}

Task<Result<Response>> Stream::AwaitResponseHere() {
  for (;;) {
    if (response_) co_return *response_;
    if (reset_by_us_) co_return orvane::Fail(net::ErrClosed());
    if (closed_) co_return orvane::Fail(StreamError());
    if (session_->err_) co_return orvane::Fail(session_->err_);
    auto why = co_await session_->event_.Wait();
    if (why == net::OpDeadline::Reason::kCanceled) {
      co_return orvane::Fail(Canceled());
    }
  }
}

Task<Result<size_t>> Stream::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  net::Executor ex = session_->ex_;
  bool here = co_await Here(ex);
  if (!here) co_return co_await runtime::AwaitOn(ex, self->ReadHere(b));
  auto r = co_await self->ReadHere(b);
  co_return r;
}

Task<Result<size_t>> Stream::ReadHere(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  for (;;) {
    if (!recv_.Empty()) {
      const size_t n = recv_.Take(b.data(), b.size());
      session_->buffered_ -= n;
      // The peer may send these bytes again: open the stream's and the connection's window.
      if (!closed_) {
        nghttp2_session_consume(session_->h2_, id_, n);
      } else {
        nghttp2_session_consume_connection(session_->h2_, n);
      }
      session_->Wake();
      co_return n;
    }
    if (reset_by_us_) co_return orvane::Fail(net::ErrClosed());
    if (end_received_) co_return orvane::Fail(net::ErrEOF());
    if (closed_) co_return orvane::Fail(StreamError());
    if (session_->err_) co_return orvane::Fail(session_->err_);
    auto why = co_await session_->event_.Wait();
    if (why == net::OpDeadline::Reason::kCanceled) {
      co_return orvane::Fail(Canceled());
    }
  }
}

Task<Result<size_t>> Stream::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  net::Executor ex = session_->ex_;
  bool here = co_await Here(ex);
  if (!here) co_return co_await runtime::AwaitOn(ex, self->WriteHere(std::span<const uint8_t>(), b));
  auto r = co_await self->WriteHere(std::span<const uint8_t>(), b);
  co_return r;
}

Task<Result<size_t>> Stream::Write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  auto self = shared_from_this();
  net::Executor ex = session_->ex_;
  bool here = co_await Here(ex);
  if (!here) co_return co_await runtime::AwaitOn(ex, self->WriteHere(head, body));
  auto r = co_await self->WriteHere(head, body);
  co_return r;
}

Task<Result<size_t>> Stream::WriteHere(std::span<const uint8_t> head,
                                       std::span<const uint8_t> b) {
  for (;;) {
    if (write_closed_ || reset_by_us_) co_return orvane::Fail(net::ErrClosedPipe());
    if (closed_) co_return orvane::Fail(StreamError());
    if (session_->err_) co_return orvane::Fail(session_->err_);
    if (send_.size() - send_off_ < session_->opt_.send_buffer) break;
    auto why = co_await session_->event_.Wait();
    if (why == net::OpDeadline::Reason::kCanceled) {
      co_return orvane::Fail(Canceled());
    }
  }
  if (send_off_ > 0 && send_off_ * 2 > send_.size()) {
    send_.erase(send_.begin(), send_.begin() + static_cast<std::ptrdiff_t>(send_off_));
    send_off_ = 0;
  }
  send_.insert(send_.end(), head.begin(), head.end());
  send_.insert(send_.end(), b.begin(), b.end());
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(session_->h2_, id_);
  }
  session_->Wake();
  co_return b.size();
}

void Stream::CloseWrite() {
  asio::post(session_->ex_, [self = shared_from_this()] {
    if (self->write_closed_ || self->closed_) return;
    self->write_closed_ = true;
    if (self->deferred_) {
      self->deferred_ = false;
      nghttp2_session_resume_data(self->session_->h2_, self->id_);
    }
    self->session_->Wake();
  });
}

void Stream::Reset() {
  asio::post(session_->ex_, [self = shared_from_this()] { self->ResetHere(); });
}

void Stream::ResetHere() {
  if (reset_by_us_) return;
  reset_by_us_ = true;
  // Bytes nobody will read any more give their share of the connection window back.
  size_t unread = recv_.Size();
  session_->buffered_ -= unread;
  recv_.Clear();
  send_.clear();
  send_off_ = 0;
  if (!closed_) {
    if (unread) nghttp2_session_consume_connection(session_->h2_, unread);
    nghttp2_submit_rst_stream(session_->h2_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
  } else if (unread) {
    nghttp2_session_consume_connection(session_->h2_, unread);
  }
  session_->Wake();
}

}  // namespace orvane::transport::h2
