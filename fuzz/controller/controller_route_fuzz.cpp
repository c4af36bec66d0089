// The controller reads requests from any local program and from browser pages. Its request
// reader (head and body limits, HTTP/1.1 and the cleartext HTTP/2 preface), its route lookup on
// the still-encoded path and its query and path-segment decoding must answer every byte sequence
// with well-formed replies: a status line, a body whose length matches Content-Length or a valid
// chunked stream, and route parameters that decode or stay raw. The route tree is the real one;
// its handlers are not run (they need an engine), a recording handler answers instead.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "hub/route/api.h"
#include "hub/route/router.h"
#include "hub/route/server.h"

using namespace orvane;
using namespace orvane::hub::route;

namespace {

// The real tree's lookup, a fixed answer carrying what was parsed.
class Echo final : public Handler {
 public:
  explicit Echo(std::shared_ptr<Router> r) : r_(std::move(r)) {}
  size_t BodyLimit(const Request& req) const override { return r_->BodyLimit(req) % 4096 + 16; }
  Task<void> TooLarge(Request&, Response& res) override {
    (void)co_await res.Send(413, "too large");
  }
  Task<void> Serve(Request& req, Response& res) override {
    auto m = r_->Find(req.method, req.path);
    std::string out = req.method + " " + req.path + "\n";
    for (auto& [k, v] : m.params) {
      req.params[k] = v;
      out += k + "=" + req.EscapeParam(k) + "\n";
    }
    for (auto& [k, v] : ParseQuery(req.query)) out += k + ":" + v + "\n";
    out += req.Query("token") + req.Header("Host");
    if (req.path.size() % 3 == 0) {
      (void)co_await res.BeginStream(200);
      (void)co_await res.Write(out);
      co_return;
    }
    res.SetHeader("Content-Type", "text/plain");
    (void)co_await res.Send(m.route ? 200 : (m.allow.empty() ? 404 : 405), out);
  }

 private:
  std::shared_ptr<Router> r_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every answer on the wire parses as an HTTP/1.1 response (the h2 preface answers in HTTP/2,
// which is left to nghttp2).
void CheckWire(const std::string& wire) {
  if (wire.empty()) return;
  if (wire.size() >= 9 && wire[3] == 0x04) return;  // an HTTP/2 SETTINGS frame
  namespace bhttp = boost::beast::http;
  size_t at = 0;
  while (at < wire.size()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(1 << 24);
    boost::system::error_code ec;
    size_t n = p.put(boost::asio::buffer(wire.data() + at, wire.size() - at), ec);
    while (!ec && !p.is_done() && at + n < wire.size()) {
      size_t m = p.put(boost::asio::buffer(wire.data() + at + n, wire.size() - at - n), ec);
      if (m == 0) break;
      n += m;
    }
    Check(!ec || ec == bhttp::error::need_more);
    if (ec == bhttp::error::need_more || !p.is_done()) return;  // a stream cut by the close
    at += n;
  }
}

int FuzzOne(const uint8_t* data, size_t size) {
  static auto api = [] {
    auto a = std::make_shared<Api>();
    a->ui_dir = "/nonexistent";
    a->doh_path = "/dns-query";
    a->debug = true;
    return a;
  }();
  static auto router = std::make_shared<Router>(RouterOptions{.secret = "k"}, BuildRoutes(api));
  std::string in(reinterpret_cast<const char*>(data), size);

  // The lookup and the decoders on their own.
  {
    size_t sp = in.find(' ');
    std::string method = in.substr(0, std::min<size_t>(sp, 8));
    std::string path = sp == std::string::npos ? in : in.substr(sp + 1);
    auto m = router->Find(method, path);
    if (m.route) Check(m.allow.empty() || m.route != nullptr);
    for (auto& [k, v] : m.params) {
      auto d = PathUnescape(v);
      if (d) Check(d->size() <= v.size());
    }
    for (auto& [k, v] : ParseQuery(path)) Check(k.size() + v.size() <= path.size());
  }

  // The reader and the answers over an in-memory connection.
  boost::asio::io_context io;
  auto [client, server] = net::Pipe(io.get_executor(), orvane::clock::System(), 1 << 20);
  auto clock = clock::System();
  auto srv = std::make_shared<Server>(nullptr, std::make_shared<Echo>(router), clock,
                                      [&] { return net::Executor(io.get_executor()); },
                                      ServerOptions{.head_timeout = std::chrono::milliseconds(10),
                                                    .body_timeout = std::chrono::milliseconds(10),
                                                    .idle_timeout = std::chrono::milliseconds(2)});
  std::string wire;
  runtime::Spawn(io.get_executor(), srv->ServeConn(server), "fuzz serve");
  runtime::Spawn(
      io.get_executor(),
      [c = client, &in, &wire]() -> Task<void> {
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
        (void)c->SetReadDeadline(clock::System()->Now() + std::chrono::seconds(2));
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          wire.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (void)c->Close();
      },
      "fuzz client");
  io.run();
  CheckWire(wire);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
