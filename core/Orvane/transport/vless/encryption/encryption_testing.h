// Test helpers: a connection over bytes held in memory, and key material for settings.
#pragma once

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "common/base64/base64.h"
#include "common/crypto/mlkem/mlkem.h"
#include "common/net/conn.h"
#include "transport/vless/encryption/crypto.h"

namespace orvane::transport::vless::encryption::testing {

// Reads serve the bytes given to Feed, at most `piece` bytes a call, then EOF; writes are kept.
class MemConn final : public net::Conn {
 public:
  explicit MemConn(net::Executor ex, size_t piece = 1 << 20) : ex_(std::move(ex)), piece_(piece) {}
  void Feed(std::span<const uint8_t> b) { in_.insert(in_.end(), b.begin(), b.end()); }

  net::Executor GetExecutor() const override { return ex_; }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    ++reads;
    if (at_ == in_.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min({b.size(), in_.size() - at_, piece_});
    std::memcpy(b.data(), in_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    written.insert(written.end(), b.begin(), b.end());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

  std::vector<uint8_t> written;
  std::vector<std::vector<uint8_t>> writes;
  size_t reads = 0;

 private:
  net::Executor ex_;
  size_t piece_;
  std::vector<uint8_t> in_;
  size_t at_ = 0;
};

inline std::string B64(std::span<const uint8_t> b) {
  return base64::Encode(base64::kRawURLEncoding,
                        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A server key and its client half, as the setting texts carry them.
struct KeyPair {
  std::string server;  // X25519 private key or ML-KEM-768 seed
  std::string client;  // X25519 public key or ML-KEM-768 encapsulation key
};

inline KeyPair X25519Pair() {
  auto kp = *X25519Generate();
  return {B64(kp.priv), B64(kp.pub)};
}

inline KeyPair MlkemPair() {
  auto g = *crypto::mlkem::GenerateKey();
  return {B64(g.second), B64(g.first.encapsulation_key)};
}

}  // namespace orvane::transport::vless::encryption::testing
