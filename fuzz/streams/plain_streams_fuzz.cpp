// The plain-text stream layers read a server's bytes before any cipher has checked them: the
// WebSocket answer and frames (also as the v2ray-plugin transport, with and without its mux),
// and simple-obfs in http and tls mode. Each client layer runs over an in-memory connection
// whose peer sends what the input says. Whatever arrives, reads end (no hang, no crash), hand
// out at least one byte and never more than asked, and never more payload than the peer sent.
//
// Input: a selector byte, a read-size byte, then the peer's part.
//  - selector bit 7 clear: the peer's part is sent as it is, after the client's request ("@ACCEPT@"
//    in it becomes the accept value of the client's WebSocket key).
//  - selector bit 7 set: the peer's part is a list of chunks (a length byte, then the bytes)
//    that the layer's own server side (or, for the mux, a frame writer) sends; the client must
//    then read back exactly those chunks, in order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/net/pipe.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/relay.h"
#include "common/net/wrap/websocket.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/v2ray-plugin/obfs.h"
#include "transport/websocket/websocket.h"

using namespace orvane;
using net::Task;

namespace {

enum Layer { kWebsocket, kHttpUpgrade, kV2rayMux, kV2rayMuxUpgrade, kObfsHttp, kObfsTls, kLayers };

bool IsWebsocket(int l) { return l <= kV2rayMuxUpgrade; }
bool IsUpgradeVariant(int l) { return l == kHttpUpgrade || l == kV2rayMuxUpgrade; }

// The server in raw mode: hands out the input's bytes (the accept marker filled in from the
// client's key once the client has sent its request), accepts every write, then reports the end.
// Unlike a pipe, it keeps taking the client's writes (pongs, close answers) after it has said
// everything, so no read stops early because a write failed.
class ScriptedConn final : public net::Conn {
 public:
  ScriptedConn(net::Executor ex, std::vector<uint8_t> script)
      : ex_(std::move(ex)), script_(std::move(script)) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return Fail(net::ErrClosed());
    if (!filled_) Fill();
    if (at_ == script_.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min(b.size(), script_.size() - at_);
    std::copy_n(script_.begin() + static_cast<long>(at_), n, b.begin());
    at_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return Fail(net::ErrClosed());
    written_.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }
  size_t Size() const { return script_.size(); }

 private:
  void Fill() {
    filled_ = true;
    const std::string name = "Sec-WebSocket-Key: ";
    auto k = written_.find(name);
    if (k == std::string::npos) return;
    k += name.size();
    const std::string accept =
        net::wrap::GetWebSocketSecAccept(written_.substr(k, written_.find("\r\n", k) - k));
    const std::string marker = "@ACCEPT@";
    std::string s(script_.begin(), script_.end());
    for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + accept.size())) {
      s.replace(at, marker.size(), accept);
    }
    script_.assign(s.begin(), s.end());
  }

  net::Executor ex_;
  std::vector<uint8_t> script_;
  std::string written_;
  size_t at_ = 0;
  bool filled_ = false, closed_ = false;
};

Task<Status> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto w = co_await c.Write(b);
    if (!w) co_return Fail(w.error());
    b = b.subspan(*w);
  }
  co_return Ok();
}

// Reads the client's upgrade request; returns its Sec-WebSocket-Key value (empty when none).
Task<Result<std::string>> ReadRequestHead(net::wrap::BufferedConn& c) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto b = co_await c.ReadByte();
    if (!b) co_return Fail(b.error());
    head.push_back(static_cast<char>(*b));
    if (head.size() > 16384) std::abort();  // the client's own request is small
  }
  const std::string name = "Sec-WebSocket-Key: ";
  auto at = head.find(name);
  if (at == std::string::npos) co_return std::string();
  at += name.size();
  co_return head.substr(at, head.find("\r\n", at) - at);
}

struct Run {
  int layer = 0;
  bool structured = false;
  size_t read_size = 1;
  std::vector<uint8_t> raw;                  // unstructured: the peer's bytes
  std::vector<std::vector<uint8_t>> chunks;  // structured: the payload chunks
  std::vector<uint8_t> expected;             // structured: their concatenation
  std::vector<uint8_t> got;
  size_t peer_sent = 0;
  bool client_done = false;
};

// One mux keep frame of session 0 carrying d (a new-session frame goes first).
std::vector<uint8_t> MuxFrames(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> out = {0x00, 0x04, 0x00, 0x00, 0x01, 0x00};  // new session, no data
  for (const auto& d : chunks) {
    const uint8_t h[8] = {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, static_cast<uint8_t>(d.size() >> 8),
                          static_cast<uint8_t>(d.size())};
    out.insert(out.end(), h, h + 8);
    out.insert(out.end(), d.begin(), d.end());
    const uint8_t keepalive[6] = {0x00, 0x04, 0x00, 0x00, 0x04, 0x00};
    out.insert(out.end(), keepalive, keepalive + 6);
  }
  return out;
}

Task<void> Peer(Run& r, net::ConnPtr c) {
  net::ConnPtr out = c;
  auto bio = net::wrap::BufferedConn::New(c);
  if (IsWebsocket(r.layer)) {
    auto key = co_await ReadRequestHead(*bio);
    if (!key) co_return;
    if (r.structured) {
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\n";
      if (!key->empty()) {
        answer += "Sec-WebSocket-Accept: " + net::wrap::GetWebSocketSecAccept(*key) + "\r\n";
      }
      answer += "\r\n";
      (void)co_await WriteAll(*c, std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
      if (!IsUpgradeVariant(r.layer)) out = std::make_shared<transport::websocket::WebsocketConn>(
                                          bio, transport::websocket::Role::kServer, orvane::clock::System());
    }
  } else if (r.structured) {
    if (r.layer == kObfsHttp) out = std::make_shared<transport::simpleobfs::HTTPObfsServer>(bio);
    if (r.layer == kObfsTls) out = std::make_shared<transport::simpleobfs::TLSObfsServer>(bio);
  }
  if (r.layer == kV2rayMux || r.layer == kV2rayMuxUpgrade) {
    auto frames = MuxFrames(r.chunks);
    (void)co_await out->Write(frames);
  } else {
    for (const auto& d : r.chunks) {
      if (d.empty()) continue;  // an empty write means nothing to these layers
      if (!co_await WriteAll(*out, d)) break;
    }
  }
  co_await net::wrap::CloseWrite(c);
  // What the client sends (its request, pongs, its close) is read and dropped.
  std::array<uint8_t, 4096> b;
  while (co_await bio->Read(b)) {
  }
}

Task<Result<net::ConnPtr>> Open(int layer, net::ConnPtr c) {
  switch (layer) {
    case kWebsocket:
    case kHttpUpgrade: {
      transport::websocket::WebsocketConfig cfg;
      cfg.host = "ws.example";
      cfg.path = "/ws";
      cfg.v2ray_http_upgrade = layer == kHttpUpgrade;
      cfg.clock = orvane::clock::System();
      co_return co_await transport::websocket::StreamWebsocketConn(orvane::context::Background(), c, cfg);
    }
    case kV2rayMux:
    case kV2rayMuxUpgrade: {
      transport::v2rayplugin::Option o;
      o.host = "ws.example";
      o.path = "/";
      o.mux = true;
      o.v2ray_http_upgrade = layer == kV2rayMuxUpgrade;
      o.clock = orvane::clock::System();
      co_return co_await transport::v2rayplugin::NewV2rayObfs(orvane::context::Background(), c, o);
    }
    case kObfsHttp:
      co_return net::ConnPtr(std::make_shared<transport::simpleobfs::HTTPObfs>(c, "obfs.example", "80"));
    default:
      co_return net::ConnPtr(std::make_shared<transport::simpleobfs::TLSObfs>(c, "obfs.example",
                                                                            clock::System()));
  }
}

Task<void> Client(Run& r, net::ConnPtr c) {
  auto conn = co_await Open(r.layer, c);
  if (!conn) {
    (void)c->Close();
    r.client_done = true;
    co_return;
  }
  // The first write opens the camouflage (and the mux session) the way a proxy's request would.
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  (void)co_await (*conn)->Write(hello);
  std::vector<uint8_t> b(r.read_size);
  for (;;) {
    auto n = co_await (*conn)->Read(b);
    if (!n) break;
    if (*n == 0 || *n > b.size()) std::abort();
    r.got.insert(r.got.end(), b.begin(), b.begin() + *n);
    if (r.got.size() > (1u << 20)) std::abort();
  }
  (void)(*conn)->Close();
  (void)c->Close();
  r.client_done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Run r;
  r.layer = (data[0] & 0x7f) % kLayers;
  r.structured = (data[0] & 0x80) != 0;
  r.read_size = 1 + data[1] % 64 * (data[1] >= 128 ? 300 : 1);
  std::span<const uint8_t> rest(data + 2, size - 2);
  if (r.structured) {
    while (!rest.empty()) {
      // A length byte scaled so that chunks may pass a record's or frame's size now and then.
      size_t n = rest[0];
      if (n >= 250) n = (n - 249) * 4000;
      rest = rest.subspan(1);
      std::vector<uint8_t> d;
      for (size_t i = 0; i < n && !rest.empty(); ++i) {
        d.push_back(rest[0]);
        rest = rest.subspan(1);
      }
      if (n >= 250 && d.size() < n) d.resize(n, 0x5a);
      r.expected.insert(r.expected.end(), d.begin(), d.end());
      r.chunks.push_back(std::move(d));
    }
  } else {
    r.raw.assign(rest.begin(), rest.end());
  }
  boost::asio::io_context io;
  if (r.structured) {
    auto [client, server] = net::Pipe(io.get_executor(), orvane::clock::System());
    boost::asio::co_spawn(io, Peer(r, server), boost::asio::detached);
    boost::asio::co_spawn(io, Client(r, client), boost::asio::detached);
    io.run();
  } else {
    auto server = std::make_shared<ScriptedConn>(io.get_executor(), r.raw);
    boost::asio::co_spawn(io, Client(r, server), boost::asio::detached);
    io.run();
    // The accept value may be longer than its marker.
    r.peer_sent = server->Size();
  }
  if (!r.client_done) std::abort();  // the client's reads stopped without an end
  if (r.structured) {
    if (r.got != r.expected) std::abort();
  } else if (r.got.size() > r.peer_sent) {
    std::abort();
  }
  return 0;
}
