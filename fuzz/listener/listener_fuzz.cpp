// What a client sends to a local proxy port is untrusted: the SOCKS5 and SOCKS4 handshakes and
// the HTTP proxy's request reader must end (refusing or serving) whatever the bytes, never crash
// or hang. The first byte picks the reader; the rest is what the client sends before it closes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "listener/http/http.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

using namespace orvane;

namespace {

// Takes every connection and closes it; datagrams are dropped.
class ClosingTunnel final : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    if (!m) std::abort();
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& NatTable() override { std::abort(); }
};

net::Task<void> Feed(net::ConnPtr c, std::vector<uint8_t> in) {
  if (!in.empty()) (void)co_await c->Write(in);
  co_await net::wrap::CloseWrite(c);
}

net::Task<void> Drain(net::ConnPtr c) {
  std::array<uint8_t, 4096> b;
  while (co_await c->Read(b)) {
  }
  (void)c->Close();
}

net::Task<void> Serve(int which, net::ConnPtr server) {
  switch (which) {
    case 0:
    case 1: {
      auto auth = which == 1 ? component::auth::NewAuthenticator({{"u", "p"}}) : nullptr;
      auto r = co_await transport::socks5::ServerHandshake(*server, auth);
      if (r && r->target.Empty()) std::abort();
      if (r) (void)r->target.String();
      break;
    }
    case 2: {
      auto r = co_await transport::socks4::ServerHandshake(*server, nullptr);
      if (r && r->target.empty()) std::abort();
      break;
    }
    default: {
      auto store = listener::auth::NewStore();
      if (which == 4) store->SetAuthenticator(component::auth::NewAuthenticator({{"u", "p"}}));
      adapter::inbound::Additions adds;
      adds.push_back(adapter::inbound::WithInName("fuzz"));
      co_await listener::http::HandleConn(server, std::make_shared<ClosingTunnel>(), store, adds,
                                          clock::System(), nullptr);
      co_return;
    }
  }
  (void)server->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 5;
  std::vector<uint8_t> in(data + 1, data + size);
  boost::asio::io_context io;
  auto [client, server] = net::Pipe(io.get_executor(), orvane::clock::System());
  boost::asio::co_spawn(io, Feed(client, std::move(in)), boost::asio::detached);
  boost::asio::co_spawn(io, Drain(client), boost::asio::detached);
  boost::asio::co_spawn(io, Serve(which, server), boost::asio::detached);
  io.run();
  return 0;
}
