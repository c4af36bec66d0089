// Our two Shadowsocks hops on loopback, each on its own thread like the two processes of the
// peer programs: "local" takes plain connections and forwards them framed to "server", which
// unframes them towards the sink. A benchmark of a layer under the cipher stream wraps the
// carrier on both sides (client_layer on the local hop, server_layer on the server hop).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/conn.h"

namespace benchrelay {

// Plain bytes enter at port(), LocalConn frames them towards ServerConn, and that unframes them
// for the sink. The constructor spawns one accept loop per context before it starts the threads;
// the destructor closes the listeners and joins. The contexts are declared first so that they
// outlive the listeners bound to them.
struct SsRelay {
  using Layer = std::function<orvane::net::ConnPtr(orvane::net::ConnPtr)>;

  boost::asio::io_context local_io, server_io;
  std::shared_ptr<orvane::net::TCPListener> local_l, server_l;
  orvane::transport::shadowsocks::core::CipherPtr cipher;
  uint16_t sink_port;
  Layer client_layer, server_layer;
  std::thread t1, t2;

  SsRelay(const std::string& method, uint16_t sink, Layer client = {}, Layer server = {})
      : sink_port(sink), client_layer(std::move(client)), server_layer(std::move(server)) {
    cipher = *orvane::transport::shadowsocks::core::PickCipher(method, {}, "bench");
    // Port 0 lets the system pick a free port for each listener; port() and LocalConn ask the
    // listeners which one they got.
    auto lo = orvane::netip::MustParseAddrPort("127.0.0.1:0");
    local_l = std::move(*orvane::net::TCPListener::Listen(local_io.get_executor(), lo, orvane::clock::System()));
    server_l = std::move(*orvane::net::TCPListener::Listen(server_io.get_executor(), lo, orvane::clock::System()));
    // Spawned before the threads start, because run() returns at once on a context that has no
    // work.
    orvane::runtime::Spawn(local_io.get_executor(), LocalLoop(), "relay local");
    orvane::runtime::Spawn(server_io.get_executor(), ServerLoop(), "relay server");
    t1 = std::thread([this] { local_io.run(); });
    t2 = std::thread([this] { server_io.run(); });
  }
  ~SsRelay() {
    // Close is posted so that it runs on the thread that uses the listener. Accept then fails and
    // the loop returns, but run() ends only when the connection coroutines are done too, so join
    // waits for open transfers.
    boost::asio::post(local_io, [this] { local_l->Close(); });
    boost::asio::post(server_io, [this] { server_l->Close(); });
    t1.join();
    t2.join();
  }
  uint16_t port() const { return local_l->AddrPort().port(); }

  orvane::net::Task<void> LocalConn(orvane::net::ConnPtr in) {
    auto up = co_await orvane::net::DialTCP(orvane::context::Background(), server_l->AddrPort());
    if (!up) co_return;
    orvane::net::ConnPtr carrier = *up;
    if (client_layer) carrier = client_layer(carrier);
    auto framed = std::static_pointer_cast<orvane::net::Conn>(cipher->StreamConn(carrier));
    // The target in SOCKS address form: type 1 for IPv4, four address bytes, then the port with
    // its high byte first. Port 8080 becomes 31, 144.
    uint8_t addr[] = {1, 127, 0, 0, 1, uint8_t(sink_port >> 8), uint8_t(sink_port)};
    co_await framed->Write(addr);
    // The cast is unchecked: method has to name a cipher whose StreamConn yields a
    // shadowaead::Conn.
    auto& aead_conn = static_cast<orvane::transport::shadowsocks::shadowaead::Conn&>(*framed);
    co_await aead_conn.ReadFrom(*in);
    framed->Close();
    in->Close();
  }
  orvane::net::Task<void> LocalLoop() {
    for (;;) {
      auto c = co_await local_l->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(local_io.get_executor(), LocalConn(*c), "relay local conn");
    }
  }
  orvane::net::Task<void> ServerConn(orvane::net::ConnPtr raw) {
    if (server_layer) raw = server_layer(raw);
    auto framed = cipher->StreamConn(raw);
    uint8_t addr[7];
    // A read may bring fewer than 7 bytes. Asking only for the remainder leaves the payload after
    // the header to WriteTo.
    for (size_t got = 0; got < sizeof addr;) {
      auto r = co_await framed->Read({addr + got, sizeof addr - got});
      if (!r) co_return;
      got += *r;
    }
    // Only the port comes from the header: 31 << 8 | 144 is 8080. The host is fixed to loopback.
    auto down = co_await orvane::net::DialTCP(
        orvane::context::Background(),
        orvane::netip::MustParseAddrPort("127.0.0.1:" + std::to_string(addr[5] << 8 | addr[6])));
    if (!down) co_return;
    auto& aead_conn = static_cast<orvane::transport::shadowsocks::shadowaead::Conn&>(*framed);
    co_await aead_conn.WriteTo(**down);
    (*down)->Close();
    framed->Close();
  }
  orvane::net::Task<void> ServerLoop() {
    for (;;) {
      auto c = co_await server_l->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(server_io.get_executor(), ServerConn(*c), "relay server conn");
    }
  }
};

}  // namespace benchrelay
