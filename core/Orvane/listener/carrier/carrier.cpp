#include "listener/carrier/carrier.h"

#include <boost/algorithm/string/predicate.hpp>

#include "common/net/wrap/conns.h"
#include "transport/gun/server/server.h"
#include "transport/websocket/websocket.h"

namespace orvane::listener::carrier {

namespace {

std::string PathOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

// The websocket route: the upgrade, then the stream.
Task<void> ServeWebsocket(net::ConnPtr conn, std::string path, StreamHandler handle,
                          clock::ClockPtr clock) {
  auto ws = co_await UpgradeWebsocket(conn, path, clock);
  if (!ws) {
    (void)conn->Close();
    co_return;
  }
  co_await handle(ws);
}

}  // namespace

std::vector<std::string> Alpn(const Config& cfg) {
  std::vector<std::string> alpn;
  if (!cfg.grpc_service_name.empty()) alpn.push_back("h2");
  if (!cfg.ws_path.empty()) alpn.push_back("http/1.1");
  return alpn;
}

Task<net::ConnPtr> UpgradeWebsocket(net::ConnPtr conn, const std::string& path,
                                    clock::ClockPtr clock) {
  auto bio = net::wrap::BufferedConn::New(conn);
  auto req = co_await transport::websocket::ReadRequestHead(*bio);
  if (!req) co_return nullptr;
  if (PathOf(req->target) != path || !transport::websocket::IsWebSocketUpgrade(*req)) {
    static constexpr std::string_view kNotFound =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)co_await bio->Write({reinterpret_cast<const uint8_t*>(kNotFound.data()),
                               kNotFound.size()});
    co_return nullptr;
  }
  transport::websocket::ConnResponseWriter w(bio);
  auto ws = co_await transport::websocket::StreamUpgradedWebsocketConn(w, *req, clock);
  if (!ws) co_return nullptr;
  co_return *ws;
}

std::shared_ptr<const transport::xhttp::TakeOver> WebsocketBeside(std::string path, StreamHandler ws,
                                                                  clock::ClockPtr clock) {
  auto t = std::make_shared<transport::xhttp::TakeOver>();
  t->wants = [path](const transport::xhttp::ServerRequest& r) {
    return r.method == "GET" && PathOf(r.url.path) == path &&
           boost::algorithm::iequals(r.header.Get("Upgrade"), "websocket");
  };
  t->serve = [path = std::move(path), ws = std::move(ws), clock = std::move(clock)](net::ConnPtr c) {
    return ServeWebsocket(std::move(c), path, ws, clock);
  };
  return t;
}

Task<void> Serve(net::ConnPtr conn, Config cfg, StreamHandler handle,
                 clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout) {
  (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
  if (cfg.grpc_service_name.empty()) {
    co_await ServeWebsocket(std::move(conn), cfg.ws_path, std::move(handle), std::move(clock));
    co_return;
  }
  // Each call's stream has the handshake deadline of the protocol inside it; the HTTP/2
  // connection itself lives as long as the client keeps it.
  auto raw = conn;
  auto grpc = transport::gun::NewServerHandler(cfg.grpc_service_name, handle, nullptr, clock);
  std::function<Task<void>(net::ConnPtr)> http1;
  if (!cfg.ws_path.empty()) {
    http1 = [path = cfg.ws_path, handle, clock](net::ConnPtr c) -> Task<void> {
      return ServeWebsocket(std::move(c), path, handle, clock);
    };
  }
  // The preface has come once the first request's handler runs: from then on the connection has
  // no deadline of its own.
  transport::xhttp::Handler h2 = [grpc, raw](transport::xhttp::ResponseWriterPtr w,
                                             transport::xhttp::ServerRequestPtr r) -> Task<void> {
    (void)raw->SetReadDeadline({});
    return grpc(std::move(w), std::move(r));
  };
  co_await transport::gun::ServeHTTPCarriers(std::move(conn), std::move(h2), std::move(http1));
}

}  // namespace orvane::listener::carrier
