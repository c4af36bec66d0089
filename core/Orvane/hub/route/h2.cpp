// HTTP/2 for the controller: one nghttp2 server session per connection, driven from the
// connection's own worker. Requests run as tasks on the same worker, so the session is only
// touched from that thread; their answers are queued per stream and flushed by whoever changed
// the session last.
#include <nghttp2/nghttp2.h>

#include <deque>
#include <map>

#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "hub/route/server.h"

namespace orvane::hub::route {

namespace {

struct H2Conn;

// What a connection that never showed the secret may make the server take in, across its
// streams: a few heads' worth.
constexpr size_t kUntrustedBudget = 256 * 1024;

// One request and its answer. The nghttp2 callbacks fill req; the handler then answers through
// Head and Data, which leave bytes in out for ReadBody. The connection's map and the request's
// task both hold it, so it can outlive its map entry, and the weak conn avoids a cycle of owners.
struct H2Stream : StreamSink {
  int32_t id = 0;
  std::weak_ptr<H2Conn> conn;
  Request req;
  // 0 means not asked yet; the first body chunk sets it from the handler.
  size_t limit = 0;
  // The body went past limit. What was gathered is dropped, and Dispatch calls TooLarge in place
  // of Serve.
  bool over = false;
  bool closed = false;
  // Handed to the handler; refused from its head alone (its body is dropped).
  bool dispatched = false, refused = false, stranger = false;
  clock::TimePoint began{};
  size_t head_bytes = 0;
  // The answer's body bytes not yet taken by the session, and whether more may follow.
  std::string out;
  bool ended = false;
  // Set when ReadBody had nothing to give. nghttp2 then leaves the stream alone until it is
  // resumed, so whoever adds bytes or sets ended must clear this and resume.
  bool deferred = false;
  std::vector<std::function<void()>> gone;

  Task<Status> Head(int status, const std::vector<std::pair<std::string, std::string>>& h,
                    std::string_view body, bool end) override;
  Task<Status> Data(std::string_view data) override;
  void OnGone(std::function<void()> fn) override {
    // Gone runs once per stream, so a callback that comes too late for it is called at once.
    if (closed) {
      fn();
      return;
    }
    gone.push_back(std::move(fn));
  }
  void Gone() {
    closed = true;
    // The list is moved out first, so a callback that registers another one does not change the
    // list being walked; closed is already set and the new one runs directly.
    auto fns = std::move(gone);
    for (auto& f : fns) f();
  }
};

// nghttp2 gets this object as a raw pointer. Request tasks hold it by shared_ptr, so the session,
// freed in the destructor, lives until the last of them ends, even after ServeH2 has returned.
struct H2Conn : std::enable_shared_from_this<H2Conn> {
  net::ConnPtr conn;
  std::shared_ptr<Handler> handler;
  clock::ClockPtr clock;
  H2Options opt;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  bool flushing = false, dirty = false, dead = false;
  // Whether a request showed the secret; whether a request head has been read at all.
  bool trusted = false, seen_request = false;
  // Request bytes taken (heads and bodies) while no request showed the secret.
  size_t untrusted_bytes = 0;
  clock::TimePoint started{}, idle_since{};

  // The read deadline for the state the connection is in: the first head within the head
  // time-out, each request's head and body within the body time-out from its start, no bound
  // while answers are being sent, and the idle time-out once nothing is open.
  clock::TimePoint ReadDeadline() const {
    clock::TimePoint d{};
    bool receiving = false, answering = false;
    for (const auto& [id, st] : streams) {
      if (st->dispatched) {
        answering = true;
        continue;
      }
      // The earliest stream counts: with a body time-out of 30 s and streams begun at second 5 and
      // second 8, d is second 35.
      auto t = st->began + opt.body_timeout;
      if (!receiving || t < d) d = t;
      receiving = true;
    }
    // Before the first complete head a receiving stream can only shorten the limit, not move it
    // past the head time-out.
    if (!seen_request) {
      auto t = started + opt.head_timeout;
      return receiving && d < t ? d : t;
    }
    if (receiving) return d;
    if (answering) return {};
    return idle_since + opt.idle_timeout;
  }

  ~H2Conn() {
    if (session) nghttp2_session_del(session);
  }

  // Writes everything the session has to send; one writer at a time.
  Task<Status> Flush() {
    // Write suspends, so another task can arrive here meanwhile. It sets dirty and gets Ok at
    // once; the task already in the loop sends its frames and is the one that sees a write error.
    if (flushing) {
      dirty = true;
      co_return Ok();
    }
    flushing = true;
    auto self = shared_from_this();
    Status result = Ok();
    do {
      dirty = false;
      std::string pending;
      // Each piece is copied, because the pointer from mem_send is valid only until the next call;
      // the pieces then go out in one write.
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          result = Fail(nghttp2_strerror(static_cast<int>(n)));
          break;
        }
        if (n == 0) break;
        pending.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!pending.empty() && !dead) {
        auto w = co_await conn->Write(
            {reinterpret_cast<const uint8_t*>(pending.data()), pending.size()});
        if (!w) {
          dead = true;
          result = Fail(w.error());
        }
      }
    } while (dirty && !dead);
    flushing = false;
    co_return result;
  }

  void Dispatch(const std::shared_ptr<H2Stream>& st) {
    // A refused stream is dispatched from its head and would come here again when its body ends.
    if (st->dispatched) return;
    st->dispatched = true;
    auto self = shared_from_this();
    runtime::Spawn(
        conn->GetExecutor(),
        [self, st]() -> Task<void> {
          Response res(std::static_pointer_cast<StreamSink>(st));
          if (st->over) {
            co_await self->handler->TooLarge(st->req, res);
          } else {
            co_await self->handler->Serve(st->req, res);
          }
          // A handler that returns without starting an answer would leave the client waiting, so
          // it is turned into a 500.
          if (!res.Started()) (void)co_await res.Send(500, "");
          if (st->refused && !self->dead) {
            // Refused from the head: a stranger's connection ends here; on a trusted one only
            // the stream does, and the rest of its body is not taken.
            if (!self->trusted) {
              nghttp2_session_terminate_session(self->session, NGHTTP2_NO_ERROR);
            } else if (!st->closed) {
              nghttp2_submit_rst_stream(self->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
            }
            (void)co_await self->Flush();
          }
          // A streamed answer ends when its handler returns. If ReadBody is parked, the resume
          // lets it find out empty and ended set, and it reports the end.
          if (res.Streaming() && !st->ended) {
            st->ended = true;
            if (st->deferred && !st->closed) {
              st->deferred = false;
              nghttp2_session_resume_data(self->session, st->id);
            }
            (void)co_await self->Flush();
          }
        },
        "controller h2 request");
  }
};

// Called by nghttp2 from within mem_send. With 20,000 bytes waiting and a length of 16,384, the
// first call gives 16,384 and the second 3,616, which also carries the end flag if ended is set.
ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  size_t n = std::min(length, st->out.size());
  std::memcpy(buf, st->out.data(), n);
  st->out.erase(0, n);
  if (st->out.empty()) {
    if (st->ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

Task<Status> H2Stream::Head(int status, const std::vector<std::pair<std::string, std::string>>& h,
                            std::string_view body, bool end) {
  auto c = conn.lock();
  if (!c || closed) co_return Fail("stream closed");
  std::vector<std::string> keep;  // names and values outlive the submit
  keep.reserve(2 + h.size() * 2 + 2);
  keep.push_back(":status");
  keep.push_back(std::to_string(status));
  // HTTP/2 wants lower-case field names and forbids fields that concern only one connection, so
  // names are folded first and those fields left out.
  for (const auto& [k, v] : h) {
    std::string lk = strings::ToLower(k);
    if (lk == "connection" || lk == "transfer-encoding" || lk == "keep-alive") continue;
    keep.push_back(lk);
    keep.push_back(v);
  }
  // These two statuses have no body, so they get neither a content-length nor a body provider when
  // the answer ends here.
  bool no_body = status == 204 || status == 304;
  if (end && !no_body) {
    keep.push_back("content-length");
    keep.push_back(std::to_string(body.size()));
  }
  // nv points into the strings of keep, so keep has to be complete by now: growing it could move
  // them.
  std::vector<nghttp2_nv> nv;
  for (size_t i = 0; i + 1 < keep.size(); i += 2) {
    nv.push_back({reinterpret_cast<uint8_t*>(keep[i].data()),
                  reinterpret_cast<uint8_t*>(keep[i + 1].data()), keep[i].size(),
                  keep[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
  }
  // Both must be set before Flush below, which makes nghttp2 call ReadBody on them.
  out.assign(body.data(), body.size());
  ended = end;
  nghttp2_data_provider dp{};
  dp.source.ptr = this;
  dp.read_callback = ReadBody;
  // Without a provider the head frame itself ends the stream. An answer that stays open gets one
  // even with an empty body; ReadBody then defers until Data brings bytes.
  int rv = nghttp2_submit_response(c->session, id, nv.data(), nv.size(),
                                   (end && (no_body || body.empty())) ? nullptr : &dp);
  if (rv != 0) co_return Fail(nghttp2_strerror(rv));
  co_return co_await c->Flush();
}

Task<Status> H2Stream::Data(std::string_view data) {
  auto c = conn.lock();
  if (!c || closed || c->dead) co_return Fail("stream closed");
  out.append(data.data(), data.size());
  if (deferred) {
    deferred = false;
    nghttp2_session_resume_data(c->session, id);
  }
  co_return co_await c->Flush();
}

H2Conn* Self(void* user) { return static_cast<H2Conn*>(user); }

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // Trailers arrive as HEADERS too, in another category; they must not replace the stream that is
  // already in the map.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = Self(user);
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  st->conn = c->weak_from_this();
  st->req.version = 20;
  st->req.unix_socket = c->opt.unix_socket;
  st->began = c->clock->Now();
  st->req.ctx = context::WithClock(context::Background(), c->clock);
  c->streams[st->id] = st;
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = Self(user);
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  auto& st = *it->second;
  st.head_bytes += namelen + valuelen;
  // Names and values count, summed over all streams. 262,144 bytes still pass; one more fails the
  // callback, mem_recv returns an error and ServeH2 leaves its loop.
  if (!c->trusted && (c->untrusted_bytes += namelen + valuelen) > kUntrustedBudget) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // This error resets only the one stream; the connection goes on.
  if (st.head_bytes > c->opt.max_head_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  auto& req = st.req;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    req.method = v;
  } else if (n == ":path") {
    req.target = v;
    // "/logs?level=info" gives the path /logs and the query level=info. Without a '?' the path is
    // the whole target and the query stays empty.
    size_t q = v.find('?');
    req.path = v.substr(0, q);
    if (q != std::string::npos) req.query = v.substr(q + 1);
  } else if (n == ":authority") {
    // Kept under the HTTP/1.1 name, so code that looks for Host finds it for both versions.
    req.headers.emplace_back("Host", v);
  } else if (!n.starts_with(":")) {
    req.headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* c = Self(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& st = *it->second;
  if (st.refused) return 0;
  if (!c->trusted && (c->untrusted_bytes += len) > kUntrustedBudget) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;  // a stranger's connection ends
  }
  // Asked at the first chunk, when the head is complete and OnFrame has set stranger, which lowers
  // the limit to at most max_head_bytes.
  if (st.limit == 0) {
    st.limit = c->handler->BodyLimit(st.req);
    if (st.stranger) st.limit = std::min(st.limit, c->opt.max_head_bytes);
  }
  if (st.over) return 0;
  // With a limit of 100 and 90 bytes held, 11 more set over and drop the 90. The answer follows
  // only when the request ends.
  if (st.req.body.size() + len > st.limit) {
    st.over = true;
    st.req.body.clear();
    return 0;
  }
  st.req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = Self(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto it = c->streams.find(frame->hd.stream_id);
    if (it != c->streams.end()) {
      // The head decides before any of the body is taken.
      c->seen_request = true;
      Verdict v = c->handler->Judge(it->second->req);
      // Happens once per connection: one request that shows the secret lifts the byte budget for
      // all later ones, and on_trusted is not called again.
      if (v == Verdict::kTrusted && !c->trusted) {
        c->trusted = true;
        if (c->opt.on_trusted) c->opt.on_trusted();
      }
      it->second->stranger = v == Verdict::kStranger;
      if (v == Verdict::kRefuse) {
        it->second->refused = true;
        c->Dispatch(it->second);
      }
    }
  }
  // A request without a body ends on its HEADERS frame, others on the last DATA frame or on
  // trailers.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = c->streams.find(frame->hd.stream_id);
    if (it != c->streams.end()) c->Dispatch(it->second);
  }
  return 0;
}

int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* c = Self(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  // This copy keeps the stream alive after the erase, so that Gone can still run on it.
  auto st = it->second;
  c->streams.erase(it);
  st->Gone();
  // The read loop may be waiting inside Read under a deadline made for a running answer, possibly
  // none, so the idle time-out has to be set from here.
  if (c->streams.empty()) {
    c->idle_since = c->clock->Now();
    (void)c->conn->SetReadDeadline(c->ReadDeadline());
  }
  return 0;
}

}  // namespace

Task<void> ServeH2(net::ConnPtr conn, std::shared_ptr<Handler> handler, clock::ClockPtr clock,
                   std::vector<uint8_t> first, H2Options options) {
  auto c = std::make_shared<H2Conn>();
  c->conn = conn;
  c->handler = std::move(handler);
  c->clock = std::move(clock);
  c->opt = std::move(options);
  c->started = c->idle_since = c->clock->Now();
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  nghttp2_session_server_new(&c->session, cbs, c.get());
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 1);

  std::vector<uint8_t> buf(16384);
  // Bytes the caller has already taken from the connection; they go through the session before the
  // first Read.
  std::vector<uint8_t> in = std::move(first);
  for (;;) {
    if (!in.empty()) {
      ssize_t used = nghttp2_session_mem_recv(c->session, in.data(), in.size());
      if (used < 0) break;
      in.clear();
    }
    // mem_recv only queues replies such as settings acknowledgements, so they are sent before the
    // loop waits for more input.
    if (!co_await c->Flush()) break;
    // The session wants neither direction once it has been terminated and its last frames are out.
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) break;
    (void)conn->SetReadDeadline(c->ReadDeadline());
    auto n = co_await conn->Read(buf);
    if (!n) break;
    in.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  // Set before the callbacks run, so that handlers still at work stop writing. The map is moved
  // out so that nothing can change it during the loop.
  c->dead = true;
  auto streams = std::move(c->streams);
  for (auto& [id, st] : streams) st->Gone();
  (void)conn->Close();
}

}  // namespace orvane::hub::route
