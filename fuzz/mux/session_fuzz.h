// The multiplexing session's frame reader against a peer that sends what the input says. Our
// side accepts every stream the peer opens and reads it in small pieces (closing some early, so
// that late data is dropped and credited back), and may open a stream of its own. Whatever
// arrives: the session ends once the peer's bytes are used up (nothing hangs), no task faults,
// every accepted stream's reader ends with it, our streams never read more payload than the peer
// sent, and the bytes held unread never pass what the peer sent either. The carrier's reads wait a
// turn each, so streams are accepted and read while frames still arrive.
//
// Input: an options byte, a read-size byte, then the peer's bytes.
//  options bit 0: smux version 2 (smux target); bit 1: we are the client; bit 2: we open a
//  stream and write to it; bit 3: accepted streams are closed after their first read.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "script_conn.h"
#include "transport/mux/session.h"

namespace muxfuzz {

using namespace orvane;
using net::Task;

// Hands out the script, then EOF; takes every write (counted, not kept).
class ScriptedConn final : public ScriptConnBase {
 public:
  using ScriptConnBase::ScriptConnBase;
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Each read waits a turn, as a real carrier's does: the streams the peer opened are accepted
    // and read while the session goes on, not only after it ended.
    co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    if (closed_) co_return Fail(net::ErrClosed());
    if (at_ == script_.size()) co_return Fail(net::ErrEOF());
    // Odd piece sizes, so that frames arrive split.
    size_t n = std::min({b.size(), script_.size() - at_, size_t{1} + (at_ * 7919) % 97});
    std::copy_n(script_.begin() + static_cast<long>(at_), n, b.begin());
    at_ += n;
    co_return n;
  }
};

inline int Run(const uint8_t* data, size_t size, bool yamux) {
  if (size < 2) return 0;
  const uint8_t opts = data[0];
  const size_t read_size = 1 + data[1] % 200;
  std::span<const uint8_t> script(data + 2, size - 2);
  const auto wire = yamux ? transport::mux::Wire::kYamux
                          : (opts & 1 ? transport::mux::Wire::kSmux2 : transport::mux::Wire::kSmux1);
  const uint64_t faults = runtime::FaultCount();

  boost::asio::io_context io;
  auto ex = io.get_executor();
  transport::mux::SessionConfig cfg;
  cfg.clock = orvane::clock::System();
  cfg.session_buffer = 64 * 1024;
  cfg.control_limit = 4096;
  cfg.accept_backlog = 8;
  cfg.max_streams = 16;
  auto session = transport::mux::Session::New(std::make_shared<ScriptedConn>(ex, script), wire,
                                              (opts & 2) != 0, cfg);
  uint64_t got = 0;
  size_t max_held = 0;
  bool accept_done = false;
  int readers = 0;  // accepted streams whose reader has not ended
  runtime::Spawn(ex, [&]() -> Task<void> {
    for (;;) {
      auto s = co_await session->Accept();
      if (!s) break;
      ++readers;
      runtime::Spawn(ex, [&, c = *s]() -> Task<void> {
        std::vector<uint8_t> b(read_size);
        for (;;) {
          max_held = std::max(max_held, session->Buffered());
          auto r = co_await c->Read(b);
          if (!r) break;
          if (*r == 0 || *r > b.size()) std::abort();
          got += *r;
          if (opts & 8) break;
        }
        (void)c->Close();
        --readers;
      });
    }
    accept_done = true;
  });
  if (opts & 4) {
    runtime::Spawn(ex, [&]() -> Task<void> {
      auto c = co_await session->Open();
      if (!c) co_return;
      const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
      (void)co_await (*c)->Write(hello);
      co_await net::wrap::CloseWrite(*c);
      std::vector<uint8_t> b(read_size);
      for (;;) {
        auto r = co_await (*c)->Read(b);
        if (!r) break;
        got += *r;
      }
      (void)(*c)->Close();
    });
  }
  io.run();
  if (!session->IsClosed() || !accept_done) std::abort();  // the peer's end must end the session
  if (readers != 0) std::abort();  // and every stream with it
  if (runtime::FaultCount() != faults) std::abort();
  if (got > script.size() || max_held > script.size()) std::abort();
  return 0;
}

}  // namespace muxfuzz
