// Our TUIC server on a loopback UDP port, on a thread of its own: a fresh certificate, both
// versions (token "token"; user 00000000-0000-0000-0000-000000000001 with "password"), TCP relays
// dialed to their target and UDP packets echoed back.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/relay.h"
#include "component/ca/ca.h"
#include "transport/tuic/pool.h"
#include "transport/tuic/tuic_testing.h"

namespace velora::e2e {

namespace tuic = orvane::transport::tuic;
namespace quic = orvane::transport::quic;
namespace net = orvane::net;
namespace netip = orvane::netip;
using orvane::Result;
using orvane::Status;

// Runs a TUIC server for as long as a TuicTestServer lives. The constructor builds the TLS
// settings, callbacks and UDP socket on the caller's thread, queues the accept loop on io_, and
// only then starts the thread that runs io_. From there the callbacks, relays and closes share
// that one thread. The destructor posts the closes to it, waits for served_, then stops the loop
// and joins.
inline quic::wire::TransportParameters TuicParams() {
  quic::wire::TransportParameters tp;
  // 8 MiB for the whole connection against 2 MiB per bidirectional stream: four streams with full
  // windows use it up.
  tp.initial_max_data = 8 << 20;
  tp.initial_max_stream_data_bidi_local = 2 << 20;
  tp.initial_max_stream_data_bidi_remote = 2 << 20;
  tp.initial_max_stream_data_uni = 1 << 20;
  tp.initial_max_streams_bidi = 128;
  tp.initial_max_streams_uni = 128;
  // A non-zero value tells the peer that it may send QUIC DATAGRAM frames.
  tp.max_datagram_frame_size = 1400;
  tp.max_idle_timeout_ms = 30000;
  return tp;
}

class TuicTestServer {
 public:
  explicit TuicTestServer(bool zero_rtt = false) {
    auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
    auto kp = orvane::component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    auto tls = std::make_shared<orvane::component::tls::client::QuicServerConfig>();
    tls->certificate = *kp;
    tls->alpn = {"h3"};
    // Early data needs a ticket from an earlier connection, so a client's first handshake is a
    // full one even with zero_rtt.
    if (zero_rtt) {
      tls->tickets = std::make_shared<orvane::component::tls::client::TicketKeeper>(orvane::clock::System());
      tls->early_data = true;
    }
    auto o = std::make_shared<tuic::ServerOption>();
    o->tokens = {tuic::v4::GenTKN("token")};
    std::array<uint8_t, 16> uuid{};
    uuid[15] = 1;
    o->users[uuid] = "password";
    o->clock = orvane::clock::System();
    auto ex = io_.get_executor();
    // Returns Ok before the dial has run, so a failed dial shows only as `c` being closed.
    o->handle_tcp = [ex](net::ConnPtr c, orvane::transport::socks5::Addr target,
                         orvane::adapter::inbound::Additions) -> Status {
      auto ap = target.UDPAddr();
      if (!ap) return orvane::Fail("test server: targets are IP addresses");
      orvane::runtime::Spawn(ex, [c, ap = *ap]() -> net::Task<void> {
        auto up = co_await net::DialTCP(orvane::context::Background(), ap);
        if (!up) {
          (void)c->Close();
          co_return;
        }
        // Both directions by plain reads and writes.
        auto ex2 = co_await boost::asio::this_coro::executor;
        // Captures nothing and takes both connections by value, so each pump's coroutine frame
        // keeps them alive by itself.
        auto pump = [](net::ConnPtr from, net::ConnPtr to) -> net::Task<void> {
          std::vector<uint8_t> b(32768);
          for (;;) {
            auto n = co_await from->Read(b);
            if (!n) break;
            if (!co_await to->Write(std::span(b).first(*n))) break;
          }
          (void)to->Close();
        };
        orvane::runtime::Spawn(ex2, pump(*up, c), "test relay down");
        co_await pump(c, *up);
      }, "test relay");
      return orvane::Ok();
    };
    auto seen = std::make_shared<tuic::tuictest::Seen>();
    // A scratch option set: only its handle_udp is taken over, which leaves the handle_tcp above
    // in place.
    tuic::ServerOption echo;
    tuic::tuictest::EchoCallbacks(echo, seen, ex);
    o->handle_udp = echo.handle_udp;
    o->quic_options = [tls] {
      quic::endpoint::ServerOptions so;
      so.tls = tls;
      so.params = TuicParams();
      so.clock = orvane::clock::System();
      return so;
    };
    // Port 0 lets the system pick a free port; port_ holds the real one before the constructor
    // returns.
    auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
    EXPECT_TRUE(pc.has_value());
    port_ = (*pc)->LocalAddr()->GetAddrPort()->port();
    auto l = quic::endpoint::Listen(*pc, o->quic_options);
    struct Plain final : tuic::Acceptor {
      std::shared_ptr<quic::endpoint::Listener> l;
      net::Task<Result<quic::ConnectionPtr>> Accept() override { return l->Accept(); }
      Status Close() override { return l->Close(); }
    };
    auto acc = std::make_shared<Plain>();
    acc->l = l;
    server_ = std::make_shared<tuic::Server>(o, acc);
    pc_ = *pc;
    orvane::runtime::Spawn(ex, [s = server_, served = served_]() -> net::Task<void> {
      (void)co_await s->Serve();
      served->set_value();
    }, "tuic test server");
    // Started last: Serve is already queued, so run() finds work and doesn't return at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TuicTestServer() {
    boost::asio::post(io_, [this] {
      server_->Close();
      (void)pc_->Close();
    });
    // The server's loop ends once Close has reached it.
    (void)served_->get_future().wait_for(std::chrono::seconds(10));
    // Relays may still have work pending that would keep run() going; without the stop, join could
    // hang.
    io_.stop();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  // Declared first and so destroyed last, after the server and socket that use its executor.
  boost::asio::io_context io_;
  std::shared_ptr<std::promise<void>> served_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<tuic::Server> server_;
  net::PacketConnPtr pc_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velora::e2e
