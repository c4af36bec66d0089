// The realm rendezvous API reads requests from anybody on the network: request heads, JSON
// bodies, address lists, nonces and path segments. A run sends the input, split at "\n--\n", as
// up to eight requests on their own connections to a realm service that holds one registered
// realm "home" (its session token stands in the input as "@S"), moving the service's clock past
// the connect wait and the session lifetime in between. Every answer must be well-formed HTTP/1.1
// whose JSON bodies parse as one object and a newline, and the state must stay within its limits.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "listener/realm/server.h"

using namespace orvane;
using namespace orvane::listener::realm;
using namespace std::chrono_literals;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckWire(const std::string& wire) {
  namespace bhttp = boost::beast::http;
  size_t at = 0;
  while (at < wire.size()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(1 << 24);
    p.eager(true);
    boost::system::error_code ec;
    size_t n = p.put(boost::asio::buffer(wire.data() + at, wire.size() - at), ec);
    while (!ec && !p.is_done() && at + n < wire.size()) {
      size_t m = p.put(boost::asio::buffer(wire.data() + at + n, wire.size() - at - n), ec);
      if (m == 0) break;
      n += m;
    }
    Check(!ec || ec == bhttp::error::need_more);
    if (ec == bhttp::error::need_more || !p.is_done()) return;  // an event stream cut by the end
    const auto& msg = p.get();
    if (msg[bhttp::field::content_type] == "application/json") {
      const std::string& body = msg.body();
      Check(!body.empty() && body.back() == '\n');
      boost::system::error_code jec;
      auto v = boost::json::parse(body, jec);
      Check(!jec && v.is_object());
      if (msg.result_int() >= 400) {
        Check(v.as_object().contains("error") && v.as_object().contains("message"));
      }
    }
    at += n;
  }
}

void Drain(boost::asio::io_context& io) {
  for (int i = 0; i < 64; ++i) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

// Sends raw on a new connection; the answer bytes collect in *wire.
void Send(boost::asio::io_context& io, const std::shared_ptr<clock::ManualClock>& clock,
          const ServicePtr& svc, std::string raw, std::shared_ptr<std::string> wire) {
  auto ex = io.get_executor();
  auto pipe = net::Pipe(ex, clock, 1 << 20);
  auto client = pipe.first, server = pipe.second;
  auto http = std::make_shared<hub::route::Server>(
      nullptr, svc, clock, [ex] { return net::Executor(ex); },
      hub::route::ServerOptions{.head_timeout = 1s, .body_timeout = 1s, .idle_timeout = 1s});
  runtime::Spawn(ex, [http, server] { return http->ServeConn(server); }, "fuzz serve");
  runtime::Spawn(
      ex,
      [c = client, raw = std::move(raw), wire]() -> net::Task<void> {
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          wire->append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (void)c->Close();
      },
      "fuzz client");
}

int FuzzOne(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto clock = std::make_shared<clock::ManualClock>();
  auto svc = Service::New({.token = "t",
                           .max_realms = 8,
                           .max_realms_per_ip = 4,
                           .trusted_proxy_header = "X-Real-IP",
                           .realm_name_pattern = kDefaultNamePattern},
                          clock);
  Check(static_cast<bool>(svc));
  auto first = std::make_shared<std::string>();
  const std::string body = R"({"addresses":["192.0.2.1:443"]})";
  Send(io, clock, *svc,
       "POST /v1/home HTTP/1.1\r\nAuthorization: Bearer t\r\nConnection: close\r\n"
       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       first);
  Drain(io);
  const size_t at = first->find("\"session_id\":\"");
  Check(at != std::string::npos);
  const std::string token = first->substr(at + 14, 32);

  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::shared_ptr<std::string>> wires;
  size_t pos = 0;
  for (int i = 0; i < 8 && pos <= in.size(); ++i) {
    size_t end = in.find("\n--\n", pos);
    std::string req = in.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? in.size() + 1 : end + 4;
    for (size_t s = req.find("@S"); s != std::string::npos; s = req.find("@S", s + token.size())) {
      req.replace(s, 2, token);
    }
    auto wire = std::make_shared<std::string>();
    wires.push_back(wire);
    Send(io, clock, *svc, std::move(req), wire);
    Drain(io);
    // Waiting connects time out, idle connections close; every other request moves past a
    // session's lifetime, so that expiry and the reaper meet what the input built.
    clock->Advance(i % 2 == 0 ? 11s : 61s);
    Drain(io);
    (void)(*svc)->Reap();
    Drain(io);
    Check((*svc)->Sessions() <= 8);
  }
  (*svc)->Shutdown();
  Drain(io);
  clock->Advance(10s);
  Drain(io);
  for (const auto& w : wires) CheckWire(*w);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
