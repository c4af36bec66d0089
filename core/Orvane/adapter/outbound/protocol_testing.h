// Test-only helpers of the protocol outbound tests: scripted servers on loopback and the
// metadata of a dial.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/base.h"
#include "common/async/async.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"

namespace orvane::adapter::outbound::prototest {

namespace asio = boost::asio;
using constant::Metadata;
using net::nettest::AsBytes;
using net::nettest::RunCo;

inline netip::AddrPort Loopback(uint16_t port) {
  return netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port));
}

inline std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// A server script started at once beside the dial under test; Join waits for its end.
using Script = std::shared_ptr<async::Latch>;
inline Script Go(const net::Executor& ex, std::function<Task<void>()> f) {
  auto done = std::make_shared<async::Latch>(1);
  runtime::Spawn(ex, [f = std::move(f), done]() -> Task<void> {
    co_await f();
    done->CountDown();
  });
  return done;
}
inline Task<void> Join(const Script& s) { (void)co_await s->Wait(); }

inline Metadata To(std::string host, uint16_t port) {
  Metadata m;
  m.host = std::move(host);
  m.dst_port = port;
  return m;
}

inline Metadata ToIP(std::string ip, uint16_t port, bool udp = false) {
  Metadata m;
  m.dst_ip = netip::MustParseAddr(ip);
  m.dst_port = port;
  if (udp) m.net_work = constant::NetWork::kUDP;
  return m;
}

// Reads up to and including the empty line that ends an HTTP head.
inline Task<std::string> ReadHead(net::Conn& c) {
  std::string head;
  uint8_t b[1];
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto r = co_await c.Read(b);
    if (!r) co_return head;
    head.push_back(static_cast<char>(b[0]));
  }
  co_return head;
}

// Whether the peer closed: what it still had sent is drained, then the stream must end.
inline Task<bool> PeerClosed(net::Conn& c) {
  uint8_t b[4096];
  for (size_t total = 0; total < 65536;) {
    auto r = co_await c.Read(b);
    if (!r) co_return true;
    total += *r;
  }
  co_return false;
}

// A scripted server: one accepted connection per dial.
struct Server {
  std::shared_ptr<net::TCPListener> l;
  uint16_t port = 0;
  static Task<Server> Start() {
    auto l = net::TCPListener::Listen(co_await asio::this_coro::executor, Loopback(0), orvane::clock::System());
    EXPECT_TRUE(l);
    Server s;
    s.l = std::move(*l);
    s.port = s.l->AddrPort().port();
    co_return s;
  }
  // The listener goes into the coroutine's own frame: a coroutine lambda's captures live in the
  // closure, which may be gone before the accept ends.
  static Task<net::ConnPtr> AcceptOn(std::shared_ptr<net::TCPListener> l) {
    auto c = co_await l->Accept();
    co_return c ? *c : nullptr;
  }
  auto AcceptLater() {
    return [l = l] { return AcceptOn(l); };
  }
};

}  // namespace orvane::adapter::outbound::prototest
