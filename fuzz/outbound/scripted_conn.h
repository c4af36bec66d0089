// A proxy server in memory for the outbound handshake targets: hands out the input's bytes in
// pieces of a given size (each read waits a turn, as a socket's does), then reports the end; takes
// and counts every write.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/net/conn.h"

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

}  // namespace fuzzing
