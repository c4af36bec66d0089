// What the mux fuzz targets' carriers share: a connection that plays a script the input gives
// (each target reads it its own way), takes every write (counted, not kept) until it is closed, and
// has no addresses or deadlines.
#pragma once

#include <cstdint>
#include <span>

#include "common/net/conn.h"

namespace muxfuzz {

class ScriptConnBase : public orvane::net::Conn {
 public:
  ScriptConnBase(orvane::net::Executor ex, std::span<const uint8_t> script)
      : ex_(std::move(ex)), script_(script) {}
  orvane::net::Executor GetExecutor() const override { return ex_; }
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

 protected:
  orvane::net::Executor ex_;
  std::span<const uint8_t> script_;
  size_t at_ = 0;
  uint64_t written_ = 0;
  bool closed_ = false;
};

}  // namespace muxfuzz
