// Test-side VLESS servers built from the codecs, each on a thread of its own: plain TCP with VLESS
// Encryption (the "decryption" setting of enc::NewServer), and XHTTP (xhttp::NewServerHandler
// served on every accepted connection, over our TLS server or in the clear, or over HTTP/3 on our
// QUIC listener). All answer the VLESS request with transport/vless, dial its destination and
// relay (ServeVlessRequest).
#pragma once

#include <memory>
#include <string>

#include "tests/e2e/vless/vision_server_testing.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/encryption_testing.h"
#include "transport/vless/encryption/server.h"
#include "common/net/udp.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/xhttp/httpserver.h"
#include "transport/xhttp/server.h"

namespace orvane::e2e::vless_testing {

namespace enc = transport::vless::encryption;
namespace xhttp = transport::xhttp;
namespace asio = boost::asio;
using net::Task;
using vision_testing::Sessions;

// The client ("encryption") and server ("decryption") texts of one fresh key chain: an ML-KEM-768
// hop then an X25519 hop.
struct EncryptionSettings {
  std::string client, server;
};
inline EncryptionSettings NewEncryptionSettings(const std::string& mode, bool zero_rtt) {
  const auto m = enc::testing::MlkemPair(), x = enc::testing::X25519Pair();
  const std::string pad = "100-35-120.75-0-5";
  return {"mlkem768x25519plus." + mode + (zero_rtt ? ".0rtt." : ".1rtt.") + pad + "." + m.client +
              "." + x.client,
          "mlkem768x25519plus." + mode + ".600s." + pad + "." + m.server + "." + x.server};
}

inline Task<void> ServeEncrypted(net::ConnPtr c, enc::ServerInstancePtr e,
                                 std::shared_ptr<Sessions> s) {
  auto h = co_await e->Handshake(c);
  if (!h) {
    s->Error("encryption handshake: " + h.error().Text());
    (void)c->Close();
    co_return;
  }
  co_await vision_testing::ServeVlessRequest(*h, s);
}

inline Task<void> ServeXhttp(net::ConnPtr c, xhttp::ServerHandlerPtr handler,
                            std::shared_ptr<const component::tls::ServerConfig> tls,
                            std::shared_ptr<Sessions> s) {
  net::ConnPtr conn = c;
  if (tls) {
    auto t = component::tls::Conn::Server(c, tls);
    if (auto hs = co_await t->Handshake(); !hs) {
      s->Error("xhttp tls handshake: " + hs.error().Text());
      (void)c->Close();
      co_return;
    }
    conn = t;
  }
  // Named: a braced temporary in the co_await would be destroyed twice (its context with it).
  xhttp::ServeOptions opt;
  co_await xhttp::ServeConn(conn, handler->AsHandler(), opt);
}

// Serves every accepted connection with serve on the listener's executor.
inline std::shared_ptr<net::TCPListener> ListenLoopback(
    const asio::any_io_executor& ex, std::function<Task<void>(net::ConnPtr)> serve) {
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  if (!l) return nullptr;
  std::shared_ptr<net::TCPListener> listener = std::move(*l);
  runtime::Spawn(ex, vision_testing::AcceptLoop(listener, serve), "vless test server");
  return listener;
}

// The TLS server configuration of the test's leaf in dir, offering h2 and http/1.1.
inline std::shared_ptr<component::tls::ServerConfig> LeafServerConfig(
    const velora::e2e::TempDir& dir) {
  auto pair = component::ca::ParseKeyPair(vision_testing::ReadText(dir / "leaf.chain.pem"),
                                          vision_testing::ReadText(dir / "leaf.key"));
  if (!pair) return nullptr;
  auto cfg = std::make_shared<component::tls::ServerConfig>();
  cfg->certificate = [kp = *pair]() -> Result<component::ca::KeyPair> { return kp; };
  cfg->next_protos = {"h2", "http/1.1"};
  return cfg;
}

// The QUIC server TLS of the test's leaf in dir, offering h3.
inline std::shared_ptr<component::tls::client::QuicServerConfig> LeafQuicServerConfig(
    const velora::e2e::TempDir& dir) {
  auto pair = component::ca::ParseKeyPair(vision_testing::ReadText(dir / "leaf.chain.pem"),
                                          vision_testing::ReadText(dir / "leaf.key"));
  if (!pair) return nullptr;
  auto cfg = std::make_shared<component::tls::client::QuicServerConfig>();
  cfg->certificate = *pair;
  cfg->alpn = {"h3"};
  return cfg;
}

// Serves HTTP/3 on every connection the QUIC listener accepts.
inline Task<void> AcceptH3(std::shared_ptr<transport::quic::endpoint::Listener> l,
                           xhttp::Handler handler, asio::any_io_executor ex) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto h3 = transport::http3::Connection::Server(*c);
    runtime::Spawn(ex, xhttp::ServeHTTP3(h3, handler, {}), "xhttp h3 test connection");
  }
}

struct TestServer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<net::TCPListener> l;
  std::shared_ptr<net::UDPConn> upc;
  std::shared_ptr<transport::quic::endpoint::Listener> ql;
  uint16_t port = 0;
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  enc::ServerInstancePtr decryption;
  xhttp::ServerHandlerPtr handler;

  // VLESS Encryption over plain TCP.
  bool StartEncrypted(const std::string& setting) {
    auto e = enc::NewServer(setting, clock::System(), io.get_executor());
    if (!e || !*e) return false;
    decryption = *e;
    l = ListenLoopback(io.get_executor(), [e = decryption, s = sessions](net::ConnPtr c) {
      return ServeEncrypted(c, e, s);
    });
    return Run();
  }

  // XHTTP with cfg; over TLS with tls, else in the clear.
  bool StartXhttp(xhttp::Config cfg, std::shared_ptr<const component::tls::ServerConfig> tls) {
    auto s = sessions;
    auto ex = io.get_executor();
    auto h = xhttp::NewServerHandler(
        std::move(cfg),
        [s, ex](net::ConnPtr c) {
          runtime::Spawn(ex, vision_testing::ServeVlessRequest(c, s), "xhttp vless");
        },
        nullptr, clock::System());
    if (!h) return false;
    handler = *h;
    l = ListenLoopback(ex, [h = handler, tls, s](net::ConnPtr c) {
      return ServeXhttp(c, h, tls, s);
    });
    return Run();
  }

  // XHTTP with cfg over HTTP/3: our QUIC listener on a loopback UDP port with tls.
  bool StartXhttpH3(xhttp::Config cfg,
                    std::shared_ptr<const component::tls::client::QuicServerConfig> tls) {
    auto s = sessions;
    auto ex = io.get_executor();
    auto h = xhttp::NewServerHandler(
        std::move(cfg),
        [s, ex](net::ConnPtr c) {
          runtime::Spawn(ex, vision_testing::ServeVlessRequest(c, s), "xhttp vless");
        },
        nullptr, clock::System());
    if (!h || !tls) return false;
    handler = *h;
    auto pc = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
    if (!pc) return false;
    upc = *pc;
    ql = transport::quic::endpoint::Listen(upc, [tls] {
      transport::quic::endpoint::ServerOptions o;
      o.clock = clock::System();
      o.tls = tls;
      o.params.initial_max_data = 16 << 20;
      o.params.initial_max_stream_data_bidi_local = 8 << 20;
      o.params.initial_max_stream_data_bidi_remote = 8 << 20;
      o.params.initial_max_stream_data_uni = 1 << 20;
      o.params.initial_max_streams_bidi = 100;
      o.params.initial_max_streams_uni = 16;
      o.params.max_idle_timeout_ms = 30000;
      return o;
    });
    runtime::Spawn(ex, AcceptH3(ql, handler->AsHandler(), ex), "xhttp h3 test server");
    port = upc->LocalAddrPort().port();
    thread = std::thread([this] { io.run(); });
    return true;
  }

  bool Run() {
    if (!l) return false;
    port = l->AddrPort().port();
    thread = std::thread([this] { io.run(); });
    return true;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lk(sessions->mu);
    return sessions->errors;
  }
  ~TestServer() {
    asio::post(io, [this] {
      if (l) (void)l->Close();
      if (ql) (void)ql->Close();
      if (decryption) (void)decryption->Close();
    });
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace orvane::e2e::vless_testing
