// Helpers for tests of coroutine code over connections: running a coroutine to its end, fatal
// assertions inside coroutine bodies, loopback TCP pairs, and connections that record their
// writes, count their reads or split them. Header only; include it from *_test.cpp files (it needs
// GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/tcp.h"

// Fatal assertions for coroutine bodies (gtest's ASSERT_* use a plain return).
#define CO_ASSERT(c)                \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }
#define CO_ASSERT_EQ(a, b) \
  if (!((a) == (b))) {     \
    EXPECT_EQ(a, b);       \
    co_return;             \
  }

namespace orvane::net::nettest {

// Runs one coroutine to its end on a fresh io_context in this thread.
template <class F>
void RunCo(F f) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await f();
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  ASSERT_TRUE(finished) << "coroutine did not finish";
}

// Waits until the connection is readable, then marks flag: started beside a test's own steps, it
// shows when a wait ends.
inline Task<void> MarkWhenReadable(ReadWaiter& waiter, bool& flag) {
  co_await waiter.WaitReadable();
  flag = true;
}

inline Task<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lets every handler that is ready on this single-threaded context run (wake-ups hop through a
// few posts, and the reactor gets its turns), without any wait on real time.
inline Task<void> Settle() {
  for (int i = 0; i < 32; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// A connected pair of real loopback TCP connections whose deadlines are on clock.
struct ConnPair {
  ConnPtr client, server;
};
inline Task<ConnPair> LoopbackTcpPair(clock::ClockPtr clock = clock::System()) {
  auto ex = co_await asio::this_coro::executor;
  auto l = TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock);
  EXPECT_TRUE(l.has_value());
  auto accepting = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
  auto c = co_await DialTCP(context::WithClock(context::Background(), clock), (*l)->AddrPort());
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  auto s = co_await std::move(accepting);
  EXPECT_TRUE(s.has_value());
  co_return ConnPair{*c, *s};
}

// Reads exactly n bytes, asking for at most `piece` bytes a call.
inline Task<Result<std::vector<uint8_t>>> ReadFull(Conn& c, size_t n, size_t piece = 65536) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c.Read(std::span<uint8_t>(out).subspan(got, std::min(piece, n - got)));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return out;
}

// n bytes of a fixed pattern (i * 31 + seed), so that a misplaced or lost byte shows.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// Known answers written as hex: the bytes of h (pairs of digits), and b as lower-case hex.
inline std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Hands at most `step` bytes to each read (records, and a handshake, split across lower reads).
class Trickle final : public ForwardingConn {
 public:
  Trickle(ConnPtr next, size_t step) : ForwardingConn(std::move(next)), step_(step) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    co_return co_await next_->Read(b.first(std::min(b.size(), step_)));
  }

 private:
  size_t step_;
};

// Passes everything on and counts the reads that reach the wrapped connection.
class ReadCounter final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    ++reads;
    return next_->Read(b);
  }
  size_t reads = 0;
};

// Passes everything on and records each write that reaches the wrapped connection.
class RecordingConn final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.push_back(b.size());
    written.emplace_back(b.begin(), b.end());
    return next_->Write(b);
  }
  std::vector<size_t> writes;                 // the size of every write
  std::vector<std::vector<uint8_t>> written;  // the bytes of every write
};

}  // namespace orvane::net::nettest
