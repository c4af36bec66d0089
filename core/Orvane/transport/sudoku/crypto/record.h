// The Sudoku AEAD record layer: a byte stream sealed into length-prefixed records, each carrying
// its epoch and sequence number in clear (they are the nonce and the additional data). The key
// of an epoch comes from the direction's base key; the sender starts a new epoch after every
// 32 MiB and the receiver refuses replayed, reordered and far-jumping records.
//
// Record: L (2 bytes, the count that follows), epoch (4), sequence (8), AEAD output; all
// big-endian, 12 <= L <= 65535.
//
// Writes hold the writer lock, reads the reader lock; one task may write while another reads.
// With the method "none" bytes pass unchanged and no lock is taken. Closing the record connection
// closes the connection it wraps; half-closes are found below it through Upstream().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.h"
#include "common/crypto/aead/aead.h"
#include "common/net/conn.h"

namespace orvane::transport::sudoku::crypto {

namespace aead = ::orvane::crypto::aead;
using net::ConnPtr;
using net::Task;

// Plaintext sent in one epoch before the next begins.
inline constexpr int64_t kEpochBytes = 33554432;
// How far ahead of the last accepted epoch a record may be.
inline constexpr uint32_t kMaxEpochJump = 8;

// A source of the record counters' random values (the cryptographic source unless a test
// replaces it); fills b entirely or fails.
using RandomSource = Status (*)(std::span<uint8_t> b);

// While no opened plaintext is left it holds no read buffer, and a relay may wait for its bytes
// without one of its own (ReadWaiter, through the lower connection's wait).
class RecordConn final : public net::ForwardingConn, public net::ReadWaiter {
 public:
  // method: "aes-128-gcm", "chacha20-poly1305" (also for an empty text) or "none"; both base keys
  // need at least 32 bytes unless the method is "none".
  static Result<std::shared_ptr<RecordConn>> New(ConnPtr inner, std::string method,
                                                 std::span<const uint8_t> send_key,
                                                 std::span<const uint8_t> recv_key,
                                                 RandomSource random = nullptr);

  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // ReadWaiter: at once while opened plaintext is left (or the lower connection cannot wait
  // without a buffer); else the lower connection is waited for.
  Task<void> WaitReadable() override;
  bool ReaderReplaceable() const override { return method_ == "none"; }
  bool WriterReplaceable() const override { return method_ == "none"; }

  // Replaces both base keys and returns both directions to their starting state: fresh random
  // send counters, any receive position accepted next, unread plaintext dropped.
  Task<Status> Rekey(std::span<const uint8_t> send_key, std::span<const uint8_t> recv_key);

  // Test seams: where the next record goes.
  uint32_t send_epoch() const { return send_epoch_; }
  uint64_t send_seq() const { return send_seq_; }
  void SetSendPositionForTest(uint32_t epoch, uint64_t seq) {
    send_epoch_ = epoch;
    send_seq_ = seq;
  }
  void SetSentBytesForTest(int64_t n) { send_bytes_ = n; }

 private:
  RecordConn(ConnPtr inner, std::string method, RandomSource random);
  Status ResetTrafficState();
  Result<aead::AeadPtr> NewAeadFor(std::span<const uint8_t> base, uint32_t epoch) const;
  Status MaybeBumpSendEpoch(size_t n);
  Status ValidateRecvPosition(uint32_t epoch, uint64_t seq) const;
  // Fills b from *have on, counting in *have what arrived, so that a read cut short (by a
  // deadline) resumes where it stopped.
  Task<Status> ReadInto(std::span<uint8_t> b, size_t* have);

  std::string method_;
  RandomSource random_;
  async::Mutex write_mu_;
  async::Mutex read_mu_;
  std::vector<uint8_t> base_send_, base_recv_;
  aead::AeadPtr send_aead_;
  uint32_t send_aead_epoch_ = 0;
  aead::AeadPtr recv_aead_;
  uint32_t recv_aead_epoch_ = 0;
  uint32_t send_epoch_ = 0;
  uint64_t send_seq_ = 0;
  int64_t send_bytes_ = 0;
  uint32_t send_epoch_updates_ = 0;
  uint32_t recv_epoch_ = 0;
  uint64_t recv_seq_ = 0;
  bool recv_initialized_ = false;
  bool failed_ = false;
  std::vector<uint8_t> read_buf_;
  size_t read_off_ = 0;
  // The record being received: its length field, then its body, each with the bytes so far.
  uint8_t in_len_[2] = {0, 0};
  size_t in_len_have_ = 0;
  std::vector<uint8_t> in_rec_;
  size_t in_rec_have_ = 0;
  std::vector<uint8_t> write_frame_;
};

// The epoch key: HMAC-SHA256(base key, label || method || epoch as 4 bytes big-endian).
std::array<uint8_t, 32> DeriveEpochKey(std::span<const uint8_t> base, uint32_t epoch,
                                       std::string_view method);

// An Ed25519 point in its 32-byte encoding.
using Point = std::array<uint8_t, 32>;

// A public key from private key material in hex: a 32-byte canonical scalar (scalar x B) or a
// 64-byte split form r || k ((r + k) mod l x B).
Result<Point> RecoverPublicKey(std::string_view hex);
// The point as 64 lower-case hexadecimal digits.
std::string EncodePoint(const Point& p);

}  // namespace orvane::transport::sudoku::crypto
