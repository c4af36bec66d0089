// A download source on 127.0.0.1 for the benchmarks: every connection gets the same number of
// bytes, and is closed once its reader has closed its end (so the reader's count ends the
// measurement, not the source's close). Runs on a thread of its own.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/tcp.h"
#include "common/netip/netip.h"
#include "common/runtime/runtime.h"

namespace benchsource {

class BlobSource {
 public:
  explicit BlobSource(size_t bytes) : bytes_(bytes) {
    auto l = orvane::net::TCPListener::Listen(
        io_.get_executor(), orvane::netip::AddrPort(orvane::netip::MustParseAddr("127.0.0.1"), 0),
        orvane::clock::System());
    if (!l) return;
    l_ = std::move(*l);
    port_ = l_->AddrPort().port();
    orvane::runtime::Spawn(io_.get_executor(), Accept(), "bench source");
    t_ = std::thread([this] { io_.run(); });
  }
  ~BlobSource() {
    io_.stop();
    if (t_.joinable()) t_.join();
  }
  BlobSource(const BlobSource&) = delete;
  BlobSource& operator=(const BlobSource&) = delete;

  // 0 when the source could not listen.
  int port() const { return port_; }

 private:
  orvane::net::Task<void> Accept() {
    for (;;) {
      auto c = co_await l_->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(
          io_.get_executor(),
          [c = *c, bytes = bytes_]() -> orvane::net::Task<void> {
            std::vector<uint8_t> b(256 * 1024, 0x5a);
            size_t left = bytes;
            while (left > 0) {
              auto n = co_await c->Write(std::span<const uint8_t>(b).first(std::min(left, b.size())));
              if (!n) break;
              left -= *n;
            }
            std::vector<uint8_t> sink(16);
            (void)co_await c->Read(sink);
            (void)c->Close();
          },
          "bench source conn");
    }
  }

  size_t bytes_;
  boost::asio::io_context io_;
  std::unique_ptr<orvane::net::TCPListener> l_;
  std::thread t_;
  int port_ = 0;
};

}  // namespace benchsource
