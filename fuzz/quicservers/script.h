// What the QUIC server fuzz targets share: the client's end of an in-memory QUIC pair plays a
// script read from the input against a server's handler on the other end. Each step is an
// opcode byte and, for the steps that carry bytes, a length byte (255: the rest of the input)
// and the bytes:
//   0: a unidirectional stream with the bytes, then FIN;
//   1: a bidirectional stream (when the peer grants one now) with the bytes, then FIN, and
//      whatever the server answers on it read for a moment;
//   2: a bidirectional stream with the bytes and no FIN (the server decides when it ends);
//   3: a datagram with the bytes;
//   4..: the target's own steps (a valid authentication, ...), given the opcode; no bytes.
// The script ends with the input (at most 32 steps); then the client reads what is left on the
// streams it kept open for a moment and closes the connection (after 5 s at the latest).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "fuzz/fuzz_io.h"
#include "transport/quic/api/quic.h"
#include "transport/quic/fake/fake_quic.h"

namespace fuzzing {

namespace quic = orvane::transport::quic;

struct Step {
  uint8_t op = 0;
  std::vector<uint8_t> bytes;
};

// A client and a server connection over the in-memory QUIC pair, with room for eight streams of
// each kind and datagrams of up to max_datagram_payload bytes.
inline std::pair<quic::ConnectionPtr, quic::ConnectionPtr> FuzzQuicPair(const orvane::net::Executor& ex,
                                                                        size_t max_datagram_payload) {
  quic::FakeQuicOptions fo;
  fo.max_datagram_payload = max_datagram_payload;
  fo.max_uni_streams = 8;
  fo.max_bidi_streams = 8;
  auto pair = quic::NewFakeQuicPair(ex, fo, orvane::clock::System());
  return {pair.first, pair.second};
}

inline std::vector<Step> ReadScript(std::span<const uint8_t> in) {
  std::vector<Step> out;
  size_t at = 0;
  while (at < in.size() && out.size() < 32) {
    Step s;
    s.op = in[at++];
    if (s.op % 16 < 4) {
      size_t n = at < in.size() ? in[at++] : 0;
      if (n == 255) n = in.size() - at;
      n = std::min(n, in.size() - at);
      s.bytes.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
      at += n;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A moment of the real clock, for the server's tasks to run between steps.
inline orvane::net::Task<void> Moment(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

inline orvane::net::Task<void> ReadFor(orvane::net::Conn& c, std::chrono::milliseconds d) {
  (void)c.SetReadDeadline(orvane::clock::System()->Now() + d);
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 64; ++i) {
    if (!co_await c.Read(buf)) break;
  }
}

using OwnSteps = std::function<orvane::net::Task<void>(uint8_t op)>;

// Plays the script on `client`; `own` runs the target's own steps (opcode % 16 >= 4).
inline orvane::net::Task<void> PlayScript(quic::ConnectionPtr client, std::vector<Step> script,
                                          OwnSteps own) {
  using namespace std::chrono_literals;
  // A script whose client waits for stream credit it holds itself would wait for ever: after 5 s
  // the client gives up and closes the connection.
  auto ex = co_await boost::asio::this_coro::executor;
  auto watchdog = std::make_shared<boost::asio::steady_timer>(ex, 5s);
  orvane::runtime::Spawn(ex, [watchdog, client]() -> orvane::net::Task<void> {
    auto [ec] = co_await watchdog->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) (void)client->CloseWithError(0, "script took too long");
  }, "script watchdog");
  std::vector<quic::StreamPtr> open;
  for (auto& s : script) {
    switch (s.op % 16) {
      case 0: {
        auto u = co_await client->OpenUniStream();
        if (!u) break;
        (void)co_await (*u)->Write(s.bytes);
        (void)co_await (*u)->CloseWrite();
        break;
      }
      case 1:
      case 2: {
        auto b = client->TryOpenStream();  // no credit: the step is skipped
        if (!b) break;
        (void)co_await (*b)->Write(s.bytes);
        if (s.op % 16 == 1) {
          (void)co_await (*b)->CloseWrite();
          co_await ReadFor(**b, 5ms);
          (void)(*b)->Close();
        } else {
          open.push_back(*b);
        }
        break;
      }
      case 3: (void)client->SendDatagram(s.bytes); break;
      default: co_await own(s.op); break;
    }
    co_await Moment(1ms);
  }
  co_await Moment(5ms);
  for (auto& b : open) co_await ReadFor(*b, 1ms);
  (void)client->CloseWithError(0, "");
  for (auto& b : open) (void)b->Close();
  watchdog->cancel();
}

}  // namespace fuzzing
