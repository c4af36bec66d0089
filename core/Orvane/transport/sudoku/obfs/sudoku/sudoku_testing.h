// A scripted connection for tests of the Sudoku streams: reads hand out queued chunks (a chunk
// larger than the caller's buffer is split) and then end of stream; writes are collected.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <deque>
#include <vector>

#include "common/net/conn.h"

namespace orvane::transport::sudoku::testing {

class ChunkConn final : public net::Conn {
 public:
  explicit ChunkConn(net::Executor ex) : ex_(std::move(ex)) {}
  void Feed(std::vector<uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
  net::Executor GetExecutor() const override { return ex_; }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    ++reads;
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) co_return Fail(net::ErrEOF());
    auto& c = chunks_.front();
    const size_t n = std::min(b.size(), c.size());
    std::memcpy(b.data(), c.data(), n);
    raw_taken += n;
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

  std::vector<uint8_t> AllWritten() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<std::vector<uint8_t>> writes;
  size_t reads = 0;
  size_t raw_taken = 0;

 private:
  net::Executor ex_;
  std::deque<std::vector<uint8_t>> chunks_;
};

}  // namespace orvane::transport::sudoku::testing
