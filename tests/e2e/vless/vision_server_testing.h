// The server side of the Vision tests, in process: a TLS server (the test's own leaf) that reads
// the VLESS request, answers through transport/vless (Vision when the request names it), dials
// the request's destination and relays; the Vision connections it makes are kept for the test.
#pragma once

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "common/utils/uuid.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "tests/e2e/peers.h"
#include "transport/vless/vless.h"

namespace orvane::e2e::vision_testing {

namespace asio = boost::asio;
namespace vl = transport::vless;
namespace vision = transport::vless::vision;
using net::Task;

inline constexpr const char* kUser = "3f0b6a2e-1c4d-4e8f-9a7b-5d6c2e1f0a93";

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The Vision connections of both sides, as the test's servers made them.
struct Sessions {
  std::mutex mu;
  std::vector<std::shared_ptr<vision::Conn>> server, client;
  // The local ports of the server's TCP connections to the destinations it dials, in order.
  std::vector<uint16_t> dialed;
  std::vector<std::string> errors;
  void Error(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    errors.push_back(std::move(e));
  }
};

// Answers one VLESS request on conn (the carrier Vision looks beneath is conn itself): reads it,
// dials its destination and relays.
inline Task<void> ServeVlessRequest(net::ConnPtr conn, std::shared_ptr<Sessions> s) {
  auto req = co_await vl::ReadRequest(*conn);
  if (!req || utils::UUID{req->uuid}.String() != kUser) {
    s->Error(req ? "request refused" : "request: " + req.error().Text());
    (void)conn->Close();
    co_return;
  }
  auto stream = vl::NewServerStream(conn, conn, *req);
  if (!stream) {
    s->Error("server stream: " + stream.error().Text());
    (void)conn->Close();
    co_return;
  }
  if (auto v = std::dynamic_pointer_cast<vision::Conn>(*stream)) {
    std::lock_guard<std::mutex> l(s->mu);
    s->server.push_back(v);
  }
  auto dst = co_await net::DialTCP(context::Background(),
                                   netip::MustParseAddrPort(req->Destination()));
  if (!dst) {
    s->Error("server dial: " + dst.error().Text());
    (void)(*stream)->Close();
    co_return;
  }
  if (auto a = (*dst)->LocalAddr(); a && a->GetAddrPort()) {
    std::lock_guard<std::mutex> l(s->mu);
    s->dialed.push_back(a->GetAddrPort()->port());
  }
  co_await net::wrap::Relay(*stream, *dst, orvane::clock::System());
}

inline Task<void> ServeVision(net::ConnPtr c, std::shared_ptr<const component::tls::ServerConfig> cfg,
                       std::shared_ptr<Sessions> s) {
  auto tls = component::tls::Conn::Server(c, cfg);
  if (auto h = co_await tls->Handshake(); !h) {
    s->Error("server handshake: " + h.error().Text());
    (void)c->Close();
    co_return;
  }
  co_await ServeVlessRequest(tls, s);
}


template <class F>
inline Task<void> AcceptLoop(std::shared_ptr<net::TCPListener> l, F serve) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, serve(*c), "vision test");
  }
}


// Starts the vision server on ex with the leaf of dir; null when it cannot listen.
inline std::shared_ptr<net::TCPListener> StartVisionServer(const asio::any_io_executor& ex,
                                                           const velora::e2e::TempDir& dir,
                                                           std::shared_ptr<Sessions> s) {
  auto pair = component::ca::ParseKeyPair(ReadText(dir / "leaf.chain.pem"), ReadText(dir / "leaf.key"));
  if (!pair) return nullptr;
  auto cfg = std::make_shared<component::tls::ServerConfig>();
  cfg->certificate = [kp = *pair]() -> Result<component::ca::KeyPair> { return kp; };
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  if (!l) return nullptr;
  std::shared_ptr<net::TCPListener> listener = std::move(*l);
  runtime::Spawn(ex, AcceptLoop(listener, [cfg, s](net::ConnPtr c) { return ServeVision(c, cfg, s); }),
                 "vision server");
  return listener;
}

// The vision server on a thread of its own.
struct VisionServer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<net::TCPListener> l;
  uint16_t port = 0;
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  bool Start(const velora::e2e::TempDir& dir) {
    l = StartVisionServer(io.get_executor(), dir, sessions);
    if (!l) return false;
    port = l->AddrPort().port();
    thread = std::thread([this] { io.run(); });
    return true;
  }
  ~VisionServer() {
    asio::post(io, [this] {
      if (l) (void)l->Close();
    });
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace orvane::e2e::vision_testing
