// HTTP/2 over one connection (nghttp2), one stream.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <limits>

#include "common/strings/strings.h"
#include "component/http/detail.h"

namespace orvane::component::http::detail {

namespace asio = boost::asio;

struct H2State {
  Response resp;
  uint64_t body_limit = kDefaultBodyLimit;
  bool too_large = false;
  bool closed = false;
  uint32_t error = 0;
  int32_t stream = -1;
  std::string body;
  size_t body_off = 0;
};

Task<Result<Response>> RoundTrip2(net::ConnPtr c, const Target& t, const Exchange& ex) {
  H2State st;
  st.resp.proto = "HTTP/2.0";
  st.body_limit = ex.body_limit;
  if (ex.body) st.body = *ex.body;
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs,
      [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
         const uint8_t* value, size_t valuelen, uint8_t, void* ud) -> int {
        auto* s = static_cast<H2State*>(ud);
        if (frame->hd.stream_id != s->stream) return 0;
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
          s->resp.status_code = std::atoi(v.c_str());
        } else if (!n.empty() && n[0] != ':') {
          s->resp.header[CanonicalHeaderKey(n)].push_back(v);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs,
      [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) -> int {
        auto* s = static_cast<H2State*>(ud);
        if (id != s->stream) return 0;
        if (len > s->body_limit - s->resp.body.size()) {
          s->too_large = true;
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        s->resp.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* ud) -> int {
        auto* s = static_cast<H2State*>(ud);
        if (id == s->stream) {
          s->closed = true;
          s->error = code;
        }
        return 0;
      });
  nghttp2_session* sess;
  nghttp2_session_client_new(&sess, cbs, &st);
  nghttp2_session_callbacks_del(cbs);
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> guard(sess, nghttp2_session_del);
  nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<std::pair<std::string, std::string>> hs = {{":method", ex.method},
                                                         {":scheme", t.scheme},
                                                         {":authority", t.authority},
                                                         {":path", t.request_target}};
  for (const auto& [k, vs] : ex.header) {
    std::string lk = strings::ToLower(k);
    if (lk == "connection" || lk == "keep-alive" || lk == "transfer-encoding" || lk == "upgrade") {
      continue;
    }
    for (const auto& v : vs) hs.emplace_back(lk, v);
  }
  if (ex.body) hs.emplace_back("content-length", std::to_string(ex.body->size()));
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : hs) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prov{};
  prov.source.ptr = &st;
  prov.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) -> ssize_t {
    auto* s = static_cast<H2State*>(src->ptr);
    size_t n = std::min(length, s->body.size() - s->body_off);
    std::memcpy(buf, s->body.data() + s->body_off, n);
    s->body_off += n;
    if (s->body_off == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  st.stream = nghttp2_submit_request(sess, nullptr, nva.data(), nva.size(),
                                     ex.body ? &prov : nullptr, nullptr);
  if (st.stream < 0) co_return Fail(Errorf("http2: %s", nghttp2_strerror(st.stream)));

  std::vector<uint8_t> buf(32 * 1024);
  while (!st.closed) {
    for (;;) {
      const uint8_t* out = nullptr;
      ssize_t n = nghttp2_session_mem_send(sess, &out);
      if (n < 0) co_return Fail(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
      if (n == 0) break;
      auto w = co_await c->Write({out, static_cast<size_t>(n)});
      if (!w) co_return Fail(w.error());
    }
    if (st.closed) break;
    auto n = co_await c->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) co_return Fail(Error::New("unexpected EOF"));
      co_return Fail(n.error());
    }
    ssize_t used = nghttp2_session_mem_recv(sess, buf.data(), *n);
    if (st.too_large) co_return Fail(BodyTooLarge(st.body_limit));
    if (used < 0) co_return Fail(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(used))));
  }
  if (st.error != NGHTTP2_NO_ERROR) {
    co_return Fail(Errorf("http2: stream error: %s", nghttp2_http2_strerror(st.error)));
  }
  co_return std::move(st.resp);
}

}  // namespace orvane::component::http::detail
