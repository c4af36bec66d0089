// A proxy server in memory for the outbound handshake targets: hands out the input's bytes in
// pieces of a given size (each read waits a turn, as a socket's does), then reports the end; takes
// and counts every write. RunHandshake drives one outbound's handshake over it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "../fuzz_io.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/runtime/runtime.h"
#include "constant/metadata.h"

namespace fuzzing {

class ScriptedConn final : public orvane::net::Conn {
 public:
  ScriptedConn(orvane::net::Executor ex, std::span<const uint8_t> script, size_t piece)
      : ex_(std::move(ex)), script_(script.begin(), script.end()), piece_(std::max<size_t>(1, piece)) {}
  orvane::net::Executor GetExecutor() const override { return ex_; }
  orvane::net::Task<orvane::Result<size_t>> Read(std::span<uint8_t> b) override {
    co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    if (closed_) co_return orvane::Fail(orvane::net::ErrClosed());
    if (at_ == script_.size()) co_return orvane::Fail(orvane::net::ErrEOF());
    const size_t n = std::min({b.size(), script_.size() - at_, piece_});
    std::copy_n(script_.begin() + static_cast<long>(at_), n, b.begin());
    at_ += n;
    co_return n;
  }
  orvane::net::Task<orvane::Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return orvane::Fail(orvane::net::ErrClosed());
    written_ += b.size();
    co_return b.size();
  }
  orvane::Status Close() override {
    closed_ = true;
    return orvane::Ok();
  }
  orvane::net::NetAddrPtr LocalAddr() const override { return nullptr; }
  orvane::net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  orvane::Status SetReadDeadline(orvane::net::TimePoint) override { return orvane::Ok(); }
  orvane::Status SetWriteDeadline(orvane::net::TimePoint) override { return orvane::Ok(); }
  size_t Size() const { return script_.size(); }
  size_t Consumed() const { return at_; }

 private:
  orvane::net::Executor ex_;
  std::vector<uint8_t> script_;
  size_t piece_;
  size_t at_ = 0;
  uint64_t written_ = 0;
  bool closed_ = false;
};


// One handshake of `outbound` with a server that sends `script` in pieces of `piece` bytes, then
// the tunnel read to its end in reads of `read_size`: aborts when the handshake or the reads hang,
// when a read hands out nothing or more than asked for, or when the tunnel hands out more than the
// server sent.
template <class Outbound>
void RunHandshake(const Outbound& outbound, std::span<const uint8_t> script, size_t piece,
                  size_t read_size, const char* name) {
  FuzzIo io;
  auto conn = std::make_shared<ScriptedConn>(io.get_executor(), script, piece);
  bool done = false;
  orvane::runtime::Spawn(io.get_executor(), [&]() -> orvane::net::Task<void> {
    orvane::constant::Metadata m;
    m.host = "example.test";
    m.dst_port = 443;
    auto c = co_await outbound->StreamConnContext(orvane::context::Background(), conn, m);
    if (c) {
      uint64_t got = 0;
      std::vector<uint8_t> b(read_size);
      for (;;) {
        auto r = co_await (*c)->Read(b);
        if (!r) break;
        if (*r == 0 || *r > b.size()) std::abort();
        got += *r;
      }
      if (got > conn->Size()) std::abort();
      (void)(*c)->Close();
    }
    done = true;
  }, name);
  io.run();
  if (!done) std::abort();
}

}  // namespace fuzzing
