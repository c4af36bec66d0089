// The WebSocket readers of outside bytes: the frame reader in both roles (a client reads a
// server's frames, a server a client's), the upgrade request head a server reads and hands to
// the server side, the answer head a client reads, and the early-data forms (the path's "ed"
// parameter, the protocol header's Base64). Whatever arrives, reads end (no hang, no crash),
// return at least one byte and never more than asked, and never more payload than the peer sent.
//
// Input: a selector byte (low two bits: 0 client frames, 1 server frames, 2 request head and
// server upgrade then frames, 3 answer head and early-data texts), a read-size byte, the peer's
// bytes.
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
#include "transport/websocket/websocket.h"

using namespace orvane;
using net::Task;
namespace ws = transport::websocket;

namespace {

struct Run {
  int mode = 0;
  size_t read_size = 1;
  std::vector<uint8_t> peer;
  size_t got = 0;
  bool done = false;
};

Task<void> Drain(Run& r, net::ConnPtr c) {
  std::vector<uint8_t> b(r.read_size);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    if (*n == 0 || *n > b.size()) std::abort();
    r.got += *n;
    if (r.got > r.peer.size()) std::abort();  // more payload than the peer sent
  }
  (void)c->Close();
}

Task<void> Reader(Run& r, net::ConnPtr c) {
  auto bio = net::wrap::BufferedConn::New(c);
  if (r.mode == 2) {
    auto req = co_await ws::ReadRequestHead(*bio);
    if (req) {
      (void)ws::IsV2rayHttpUpdate(*req);
      ws::ConnResponseWriter w(bio);
      auto s = co_await ws::StreamUpgradedWebsocketConn(w, *req, orvane::clock::System());
      if (s) {
        // Early data comes from the head itself, so it is counted against the head's size.
        co_await Drain(r, *s);
      }
    }
  } else {
    auto role = r.mode == 0 ? ws::Role::kClient : ws::Role::kServer;
    co_await Drain(r, std::make_shared<ws::WebsocketConn>(bio, role, orvane::clock::System()));
  }
  (void)c->Close();
  r.done = true;
}

// The peer: everything at once, then the end of its sending side.
Task<void> Feed(Run& r, net::ConnPtr far) {
  (void)co_await far->Write(r.peer);
  co_await net::wrap::CloseWrite(far);
}

void Texts(std::span<const uint8_t> in) {
  const std::string s(in.begin(), in.end());
  (void)ws::ParseAnswerHead(s);
  (void)ws::ParseRequestHead(s);
  (void)ws::DecodeEd(s);
  ws::WebsocketConfig cfg;
  cfg.host = "ws.example";
  cfg.path = s.substr(0, s.find('\n'));
  ws::ApplyEarlyDataPath(cfg);
  if (cfg.max_early_data < 0) std::abort();
  auto req = ws::UpgradeRequest(cfg, "k", "early");
  if (req) {
    // The request is one head: no line break may come from the path.
    if (req->find("\r\n\r\n") != req->size() - 4) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 18)) return 0;
  Run r;
  r.mode = data[0] & 3;
  r.read_size = 1 + data[1] % 64 * (data[1] >= 128 ? 300 : 1);
  r.peer.assign(data + 2, data + size);
  if (r.mode == 3) {
    Texts(r.peer);
    return 0;
  }
  boost::asio::io_context io;
  auto [near, far] = net::Pipe(io.get_executor(), orvane::clock::System(), 1 << 20);
  boost::asio::co_spawn(io, Feed(r, far), boost::asio::detached);
  boost::asio::co_spawn(io, Reader(r, near), boost::asio::detached);
  io.run();
  if (!r.done) std::abort();  // the reads stopped without an end
  return 0;
}
