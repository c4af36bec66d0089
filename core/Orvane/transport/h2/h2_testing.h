// A scripted HTTP/2 server for tests of the HTTP/2 and gRPC client layers: it serves one
// connection, answers every stream with the script's head, sends the script's body bytes as they
// are (so a test can send broken gRPC framing), echoes the request body when asked, and ends with
// trailers, a clean end, a reset or nothing. Header only; include it from *_test.cpp files.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/h2/session.h"

namespace orvane::transport::h2::testing {

struct Script {
  int status = 200;
  Headers headers;       // response fields besides ":status"
  std::string prefix;    // body bytes sent at once
  bool echo = true;      // the request body follows as response body
  bool end_after_prefix = false;  // end the stream after prefix (no echo)
  Headers trailers;      // sent at the end when not empty
  bool reset_after_prefix = false;
  bool close_after_prefix = false;  // close the connection once prefix left
  size_t repeat_prefix = 1;         // prefix sent this many times (large bodies)
  bool hold_open = false;           // with echo off: the body never ends after prefix
};

struct Seen {
  Headers request;
  size_t body_bytes = 0;
  bool body_ended = false;
};

class Server {
 public:
  explicit Server(Script script) : script_(std::move(script)) {}

  // Every stream's request as received, in stream order.
  std::vector<Seen> seen;
  std::map<int32_t, size_t> index;

  Task<void> Serve(net::ConnPtr c) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_server_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<uint8_t> buf(64 * 1024);
    std::vector<uint8_t> out;
    bool ok = true;
    while (ok) {
      out.clear();
      for (;;) {
        const uint8_t* p;
        ssize_t n = nghttp2_session_mem_send(h2_, &p);
        if (n <= 0) break;
        out.insert(out.end(), p, p + n);
      }
      if (!out.empty()) {
        auto w = co_await c->Write(out);
        if (!w) break;
      }
      if (close_now_) break;
      auto r = co_await c->Read(buf);
      if (!r) break;
      ok = nghttp2_session_mem_recv(h2_, buf.data(), *r) >= 0;
    }
    (void)c->Close();
    nghttp2_session_del(h2_);
    h2_ = nullptr;
  }

 private:
  struct Out {
    Server* srv;
    int32_t id;
    std::string data;
    size_t off = 0;
    size_t repeats_left = 0;
    bool end = false;
    bool deferred = false;
  };

  static Server* S(void* ud) { return static_cast<Server*>(ud); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                      const uint8_t* v, size_t vl, uint8_t, void* ud) {
    Server* s = S(ud);
    auto& seen = s->Get(f->hd.stream_id);
    seen.request.emplace_back(std::string(reinterpret_cast<const char*>(n), nl),
                              std::string(reinterpret_cast<const char*>(v), vl));
    return 0;
  }

  Seen& Get(int32_t id) {
    auto it = index.find(id);
    if (it != index.end()) return seen[it->second];
    index[id] = seen.size();
    seen.emplace_back();
    return seen.back();
  }

  static ssize_t ReadOut(nghttp2_session* h2, int32_t id, uint8_t* buf, size_t len,
                         uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* o = static_cast<Out*>(src->ptr);
    if (o->off == o->data.size() && o->repeats_left > 1) {
      --o->repeats_left;
      o->off = 0;
    }
    size_t have = o->data.size() - o->off;
    if (have == 0) {
      if (!o->end) {
        o->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      const Script& sc = o->srv->script_;
      if (sc.reset_after_prefix) {
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        o->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      if (sc.close_after_prefix) {
        o->srv->close_now_ = true;
        o->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!sc.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nva = Nva(sc.trailers);
        nghttp2_submit_trailer(h2, id, nva.data(), nva.size());
      }
      return 0;
    }
    size_t n = std::min(len, have);
    std::memcpy(buf, o->data.data() + o->off, n);
    o->off += n;
    if (o->off == o->data.size() && o->repeats_left <= 1 && o->srv->script_.echo &&
        !o->end) {
      o->data.clear();
      o->off = 0;
    }
    return static_cast<ssize_t>(n);
  }

  static std::vector<nghttp2_nv> Nva(const Headers& h) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : h) {
      nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                     const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  static int OnFrame(nghttp2_session* h2, const nghttp2_frame* f, void* ud) {
    Server* s = S(ud);
    int32_t id = f->hd.stream_id;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto o = std::make_unique<Out>();
      o->srv = s;
      o->id = id;
      o->data = s->script_.prefix;
      o->repeats_left = s->script_.repeat_prefix;
      o->end = !s->script_.hold_open && (s->script_.end_after_prefix || !s->script_.echo);
      Headers resp = {{":status", std::to_string(s->script_.status)}};
      for (const auto& h : s->script_.headers) resp.push_back(h);
      auto nva = Nva(resp);
      nghttp2_data_provider prov{};
      prov.source.ptr = o.get();
      prov.read_callback = ReadOut;
      nghttp2_submit_response(h2, id, nva.data(), nva.size(), &prov);
      s->outs_[id] = std::move(o);
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->Get(id).body_ended = true;
      auto it = s->outs_.find(id);
      if (it != s->outs_.end() && s->script_.echo && !it->second->end) {
        it->second->end = true;
        nghttp2_session_resume_data(h2, id);
      }
    }
    return 0;
  }

  static int OnData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* d, size_t n,
                    void* ud) {
    Server* s = S(ud);
    s->Get(id).body_bytes += n;
    auto it = s->outs_.find(id);
    if (it == s->outs_.end() || !s->script_.echo || it->second->end) return 0;
    Out& o = *it->second;
    o.data.append(reinterpret_cast<const char*>(d), n);
    nghttp2_session_resume_data(h2, id);
    return 0;
  }

  Script script_;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::unique_ptr<Out>> outs_;
  bool close_now_ = false;
};

}  // namespace orvane::transport::h2::testing
