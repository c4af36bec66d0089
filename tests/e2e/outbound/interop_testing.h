// Test-only helpers of the protocol outbounds' interop tests: echo servers on loopback, round trips
// of a stream and of datagrams through an outbound, and the parse of a proxy entry with a trust
// pool that holds the test's own CA.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/adapter_testing.h"
#include "adapter/parser.h"
#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "tests/e2e/peers.h"

namespace orvane::e2e::interop {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::Task;
using namespace std::chrono_literals;

inline netip::AddrPort Loopback(uint16_t port) {
  return netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port));
}

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed);
  return b;
}


// ---- the echo side and the round trips
// -----------------------------------------------------------

inline Task<void> EchoConn(net::ConnPtr c) {
  Bytes buf(32768);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (!co_await c->Write({buf.data(), *r})) break;
  }
  (void)c->Close();
}

inline Task<void> TcpEcho(std::shared_ptr<net::TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, EchoConn(*c), "echo");
  }
}

inline Task<void> UdpEcho(std::shared_ptr<net::UDPConn> u) {
  Bytes buf(65536);
  for (;;) {
    auto r = co_await u->ReadFrom(buf);
    if (!r) co_return;
    if (!co_await u->WriteTo({buf.data(), r->n}, *r->addr)) co_return;
  }
}

struct Echo {
  std::shared_ptr<net::TCPListener> tcp;
  std::shared_ptr<net::UDPConn> udp;
  uint16_t tcp_port = 0, udp_port = 0;
  void Stop() {
    (void)tcp->Close();
    (void)udp->Close();
  }
};

inline Task<Echo> StartEcho() {
  auto ex = co_await asio::this_coro::executor;
  auto t = net::TCPListener::Listen(ex, Loopback(0), orvane::clock::System());
  auto u = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
  EXPECT_TRUE(t && u);
  Echo e;
  e.tcp = std::move(*t);
  e.udp = *u;
  e.tcp_port = e.tcp->AddrPort().port();
  e.udp_port = e.udp->LocalAddrPort().port();
  runtime::Spawn(ex, TcpEcho(e.tcp), "tcp echo");
  runtime::Spawn(ex, UdpEcho(e.udp), "udp echo");
  co_return e;
}

inline constant::Metadata Target(uint16_t port, bool udp) {
  constant::Metadata m;
  m.dst_ip = netip::MustParseAddr("127.0.0.1");
  m.dst_port = port;
  if (udp) m.net_work = constant::NetWork::kUDP;
  return m;
}

// A stream through the proxy to the echo server and back; the error of the first failing step.
// `limit` bounds the whole exchange, so that a relay that stalls fails instead of hanging.
inline Task<Status> TcpRoundTrip(const constant::ProxyPtr& p, uint16_t echo_port,
                          net::Duration limit = 20s) {
  auto c = co_await p->DialContext(context::Background(), Target(echo_port, false));
  if (!c) co_return Fail(c.error());
  (void)(*c)->SetDeadline(clock::System()->Now() + limit);
  const Bytes data = Pattern(40000, 7);
  Bytes got(data.size());
  size_t sent = 0, read = 0;
  Status result = Ok();
  while (read < data.size() && result) {
    if (sent < data.size()) {
      auto w = co_await (*c)->Write(std::span<const uint8_t>(data).subspan(sent, 4000));
      if (!w) result = Fail(w.error());
      sent += w ? *w : 0;
    }
    while (result && read < sent) {
      auto r = co_await (*c)->Read(std::span<uint8_t>(got).subspan(read));
      if (!r) result = Fail(r.error());
      read += r ? *r : 0;
    }
  }
  (void)(*c)->Close();
  if (!result) co_return result;
  if (got != data) co_return Fail("relayed bytes differ");
  co_return Ok();
}

// Three datagrams through the proxy to the UDP echo server and back.
inline Task<Status> UdpRoundTrip(const constant::ProxyPtr& p, uint16_t echo_port) {
  auto pc = co_await p->ListenPacketContext(context::Background(), Target(echo_port, true));
  if (!pc) co_return Fail(pc.error());
  (void)(*pc)->SetDeadline(clock::System()->Now() + 20s);
  auto to = netip::UDPAddrFrom(Loopback(echo_port));
  Status result = Ok();
  // Sizes a path with a common MTU carries (ss-server relays datagrams of at most ~2.7 KB).
  for (size_t size : {1u, 512u, 1400u}) {
    const Bytes data = Pattern(size, static_cast<uint8_t>(size));
    auto w = co_await (*pc)->WriteTo(data, *to);
    if (!w) {
      result = Fail(w.error());
      break;
    }
    Bytes buf(65536);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) {
      result = Fail(r.error());
      break;
    }
    if (Bytes(buf.begin(), buf.begin() + r->n) != data || r->addr->String() != to->String()) {
      result = Fail("datagram of " + std::to_string(size) + " differs: " + std::to_string(r->n) +
                    " bytes from " + r->addr->String());
      break;
    }
  }
  (void)(*pc)->Close();
  co_return result;
}

// The proxy of a configuration entry; with ca_pem, the outbound trusts that CA as well.
inline Result<constant::ProxyPtr> Parse(const std::string& json, const std::string& ca_pem = "") {
  adapter::ParseEnv env = adapter::testing::TestParseEnv();
  if (!ca_pem.empty()) {
    auto ob = adapter::outbound::testing::TestEnvironment();
    ob->trust = std::make_shared<component::ca::TrustStore>();
    std::ifstream f(ca_pem);
    std::stringstream pem;
    pem << f.rdbuf();
    EXPECT_TRUE(ob->trust->Add(pem.str()));
    env.outbound = std::move(ob);
  }
  return adapter::ParseProxy(boost::json::parse(json).as_object(), env);
}

inline std::string Err(const Status& s) { return s ? "" : s.error().Text(); }

// Runs body on a fresh io_context with the echo servers up.
inline void WithEcho(const std::function<Task<void>(const Echo&)>& body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        Echo e = co_await StartEcho();
        co_await body(e);
        e.Stop();
        finished = true;
      },
      [](std::exception_ptr ex) {
        if (ex) std::rethrow_exception(ex);
      });
  io.run();
  ASSERT_TRUE(finished);
}

}  // namespace orvane::e2e::interop

namespace orvane::e2e::interop {

// A web server on loopback that answers every request with 204 and counts the requests.
struct Web {
  std::shared_ptr<net::TCPListener> l;
  uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> requests = std::make_shared<std::atomic<int>>(0);
  void Stop() { (void)l->Close(); }
};

inline Task<void> AnswerWeb(net::ConnPtr c, std::shared_ptr<std::atomic<int>> n) {
  std::string head;
  Bytes b(4096);
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await c->Read(b);
    if (!r) co_return;
    head.append(b.begin(), b.begin() + static_cast<long>(*r));
  }
  ++*n;
  const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  (void)co_await c->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
  (void)co_await c->Read(b);
  (void)c->Close();
}

inline Task<void> ServeWeb(std::shared_ptr<net::TCPListener> l, std::shared_ptr<std::atomic<int>> n) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, AnswerWeb(*c, n), "web");
  }
}

inline Task<Web> StartWeb() {
  auto t = net::TCPListener::Listen(co_await asio::this_coro::executor, Loopback(0), orvane::clock::System());
  EXPECT_TRUE(t);
  Web w;
  w.l = std::move(*t);
  w.port = w.l->AddrPort().port();
  runtime::Spawn(co_await asio::this_coro::executor, ServeWeb(w.l, w.requests), "web");
  co_return w;
}

}  // namespace orvane::e2e::interop
