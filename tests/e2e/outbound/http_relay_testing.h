// Shared pieces of the outbound interop tests: payload patterns, whole writes, an HTTP/1.1 head
// and body reader, and a small loopback HTTP server that serves and takes the test's payloads.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/peers.h"

namespace orvane::e2e::httptest {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::Task;
using namespace std::chrono_literals;
using velora::e2e::Child;
using velora::e2e::HaveProgram;
using velora::e2e::StartPeer;

inline constexpr size_t kBlobSize = 1 << 20;

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
  return b;
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline Task<Status> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto w = co_await c.Write(b);
    if (!w) co_return Fail(w.error());
    b = b.subspan(*w);
  }
  co_return Ok();
}

// Reads up to the end of an HTTP head; what followed it stays in *rest.
inline Task<Result<std::string>> ReadHead(net::Conn& c, Bytes* rest) {
  std::string got;
  Bytes buf(16384);
  for (;;) {
    if (auto p = got.find("\r\n\r\n"); p != std::string::npos) {
      rest->assign(got.begin() + p + 4, got.end());
      got.resize(p + 4);
      co_return got;
    }
    if (got.size() > 65536) co_return Fail("head too long");
    auto r = co_await c.Read(buf);
    if (!r) co_return Fail(r.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

inline Task<Result<Bytes>> ReadBody(net::Conn& c, Bytes have, size_t n) {
  Bytes buf(65536);
  while (have.size() < n) {
    auto r = co_await c.Read(buf);
    if (!r) co_return Fail(r.error());
    have.insert(have.end(), buf.begin(), buf.begin() + *r);
  }
  if (have.size() != n) co_return Fail("more bytes than the length announced");
  co_return have;
}

inline size_t ContentLength(const std::string& head) {
  auto p = head.find("Content-Length: ");
  return p == std::string::npos ? 0 : std::stoul(head.substr(p + 16));
}

// One request per connection: GET /blob gives the pattern of kBlobSize bytes; POST /echo gives
// back the request's body.
inline Task<void> ServeHttp(net::ConnPtr c) {
  Bytes rest;
  auto head = co_await ReadHead(*c, &rest);
  if (!head) {
    (void)c->Close();
    co_return;
  }
  Bytes body;
  if (head->rfind("GET /blob ", 0) == 0) {
    body = Pattern(kBlobSize, 3);
  } else if (head->rfind("POST /echo ", 0) == 0) {
    auto b = co_await ReadBody(*c, std::move(rest), ContentLength(*head));
    if (!b) {
      (void)c->Close();
      co_return;
    }
    body = std::move(*b);
  }
  const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n";
  if (co_await WriteAll(*c, AsBytes(out))) co_await WriteAll(*c, body);
  (void)c->Close();
}

inline Task<void> HttpServer(std::shared_ptr<net::TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, ServeHttp(*c), "http server");
  }
}

// One request through the proxy; the response body.
inline Task<Result<Bytes>> Fetch(const constant::ProxyPtr& p, uint16_t port, std::string request,
                          std::span<const uint8_t> body, net::Duration limit = 30s) {
  constant::Metadata m;
  m.dst_ip = netip::MustParseAddr("127.0.0.1");
  m.dst_port = port;
  auto c = co_await p->DialContext(context::Background(), m);
  if (!c) co_return Fail(c.error());
  // Bounds the exchange, so that a relay that stalls fails instead of hanging.
  (void)(*c)->SetDeadline(clock::System()->Now() + limit);
  auto s = co_await WriteAll(**c, AsBytes(request));
  if (s) s = co_await WriteAll(**c, body);
  if (!s) co_return Fail(s.error());
  Bytes rest;
  auto head = co_await ReadHead(**c, &rest);
  if (!head) co_return Fail(head.error());
  if (head->rfind("HTTP/1.1 200 ", 0) != 0) co_return Fail("status: " + *head);
  auto got = co_await ReadBody(**c, std::move(rest), ContentLength(*head));
  (void)(*c)->Close();
  co_return got;
}

}  // namespace orvane::e2e::httptest
