/*
 * Carries a byte stream as encrypted records over another connection. Write cuts data into chunks
 * and sends each as a 2-byte length, a 12-byte header (epoch, sequence) and the sealed chunk; Read
 * reverses this and buffers plaintext the caller has no room for. Each direction derives its
 * cipher from its own base key and the epoch, and the sender changes epoch as data accumulates.
 * The method "none" passes bytes through unchanged. Rekey holds both locks while it swaps keys and
 * counters. Separate helpers at the end turn a hex Ed25519 scalar, whole or split, into its public
 * point.
 */
#include "transport/sudoku/crypto/record.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "common/bytes/endian.h"
#include "common/bytes/hex.h"

namespace orvane::transport::sudoku::crypto {

namespace {

// The label of the epoch key derivation: 14 ASCII characters shared by both peers.
constexpr std::string_view kEpochLabel = "velora-rec-key";
static_assert(kEpochLabel.size() == 14);

// Largest value the 2-byte length prefix can hold. The length counts header, ciphertext and tag,
// but not the prefix itself.
constexpr size_t kMaxL = 65535;
// Epoch (4 bytes) and sequence (8 bytes), both big-endian. The same 12 bytes serve as the AEAD
// nonce, so this size cannot change on its own.
constexpr size_t kHeader = 12;

Status SystemRandom(std::span<uint8_t> b) {
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return Ok();
}

// Longer keys are accepted, and all their bytes enter the epoch key derivation.
Status ValidateBaseKey(std::span<const uint8_t> key) {
  if (key.size() < 32) return Fail(Errorf("need at least 32 bytes, got %d", static_cast<int>(key.size())));
  return Ok();
}

// Draws a big-endian integer and repeats the draw on 0 or all ones. A failing source ends the loop
// with its error.
template <class T>
Result<T> RandomNonZero(RandomSource random) {
  for (;;) {
    uint8_t b[sizeof(T)];
    if (auto st = random(std::span<uint8_t>(b, sizeof b)); !st) return Fail(st.error());
    T v = 0;
    for (uint8_t x : b) v = static_cast<T>(v << 8 | x);
    if (v != 0 && v != static_cast<T>(~T{0})) return v;
  }
}

}  // namespace

// Computes HMAC-SHA256 under the base key over label, method name and big-endian epoch; for
// "aes-128-gcm" the message is 14 + 11 + 4 = 29 bytes. Both peers must build it identically. Since
// the method is part of it, two ciphers never get the same input for one epoch.
std::array<uint8_t, 32> DeriveEpochKey(std::span<const uint8_t> base, uint32_t epoch,
                                       std::string_view method) {
  std::vector<uint8_t> msg(kEpochLabel.begin(), kEpochLabel.end());
  msg.insert(msg.end(), method.begin(), method.end());
  uint8_t e[4];
  bytes::StoreBE32(e, epoch);
  msg.insert(msg.end(), e, e + 4);
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), base.data(), static_cast<int>(base.size()), msg.data(), msg.size(), out.data(),
       &len);
  return out;
}

RecordConn::RecordConn(ConnPtr inner, std::string method, RandomSource random)
    : net::ForwardingConn(std::move(inner)),
      method_(std::move(method)),
      random_(random ? random : &SystemRandom) {}

// An empty method selects chacha20-poly1305. For "none" the keys are not checked and may be empty.
// An unknown method name passes here and is reported by NewAeadFor on the first Read or Write that
// needs a cipher.
Result<std::shared_ptr<RecordConn>> RecordConn::New(ConnPtr inner, std::string method,
                                                    std::span<const uint8_t> send_key,
                                                    std::span<const uint8_t> recv_key,
                                                    RandomSource random) {
  if (!inner) return Fail("nil conn");
  if (method.empty()) method = "chacha20-poly1305";
  if (method != "none") {
    if (auto st = ValidateBaseKey(send_key); !st) return Fail(Errorf("invalid send base key: %w", st.error()));
    if (auto st = ValidateBaseKey(recv_key); !st) return Fail(Errorf("invalid recv base key: %w", st.error()));
  }
  std::shared_ptr<RecordConn> c(new RecordConn(std::move(inner), std::move(method), random));
  c->base_send_.assign(send_key.begin(), send_key.end());
  c->base_recv_.assign(recv_key.begin(), recv_key.end());
  if (auto st = c->ResetTrafficState(); !st) return Fail(st.error());
  return c;
}

// Starts the send side at a random epoch and sequence and forgets the receive position, so the
// peer's next record sets it. Both draws come before any assignment: on failure the old counters
// are untouched.
Status RecordConn::ResetTrafficState() {
  auto e = RandomNonZero<uint32_t>(random_);
  if (!e) return Fail(Errorf("initialize record counters: %w", e.error()));
  auto s = RandomNonZero<uint64_t>(random_);
  if (!s) return Fail(Errorf("initialize record counters: %w", s.error()));
  send_epoch_ = *e;
  send_seq_ = *s;
  send_bytes_ = 0;
  send_epoch_updates_ = 0;
  recv_epoch_ = 0;
  recv_seq_ = 0;
  recv_initialized_ = false;
  return Ok();
}

Result<aead::AeadPtr> RecordConn::NewAeadFor(std::span<const uint8_t> base,
                                                     uint32_t epoch) const {
  if (method_ == "none") return aead::AeadPtr{};
  if (method_ != "aes-128-gcm" && method_ != "chacha20-poly1305") {
    return Fail(Errorf("unsupported cipher: %s", method_));
  }
  const auto key = DeriveEpochKey(base, epoch, method_);
  if (method_ == "aes-128-gcm") {
    // AES-128 uses only the first half of the 32-byte derived key; ChaCha20-Poly1305 takes all of
    // it.
    auto a = aead::NewAesGcm(std::span<const uint8_t>(key).first(16));
    if (!a) return Fail(a.error());
    // Write and Read pass the 12-byte record header as the nonce, so another nonce size would not
    // fit.
    if ((*a)->NonceSize() != 12) {
      return Fail(Errorf("unexpected gcm nonce size: %d", static_cast<int>((*a)->NonceSize())));
    }
    return a;
  }
  return aead::NewChaCha20Poly1305(key);
}

// Compares the running total of plaintext bytes with the next multiple of kEpochBytes: after two
// updates the third comes at 3 * kEpochBytes. The new epoch brings a new key, and the sequence
// restarts at a random value, which the receiver accepts because the epoch has grown.
Status RecordConn::MaybeBumpSendEpoch(size_t n) {
  send_bytes_ += static_cast<int64_t>(n);
  if (send_bytes_ >= kEpochBytes * (int64_t{send_epoch_updates_} + 1)) {
    ++send_epoch_;
    ++send_epoch_updates_;
    auto s = RandomNonZero<uint64_t>(random_);
    if (!s) return Fail(Errorf("rotate record seq: %w", s.error()));
    send_seq_ = *s;
  }
  return Ok();
}

// Holds the write lock for the whole call, so the records of two writers do not interleave. Empty
// input sends no record. On an error, earlier chunks may already have gone out, though no count is
// returned.
Task<Result<size_t>> RecordConn::Write(std::span<const uint8_t> p) {
  if (!next_) co_return Fail(net::ErrClosed());
  if (method_ == "none") co_return co_await next_->Write(p);
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  if (failed_) co_return Fail("record connection failed after a rekey");
  size_t sent = 0;
  while (sent < p.size()) {
    if (!send_aead_ || send_aead_epoch_ != send_epoch_) {
      auto a = NewAeadFor(base_send_, send_epoch_);
      if (!a) co_return Fail(a.error());
      send_aead_ = std::move(*a);
      send_aead_epoch_ = send_epoch_;
    }
    const size_t tag = send_aead_->Overhead();
    if (kMaxL - kHeader <= tag) co_return Fail("frame size too small");
    // With a 16-byte tag the limit is 65535 - 12 - 16 = 65507. A write of 100000 bytes becomes
    // chunks of 65507 and 34493 bytes, the second with length field 34521.
    const size_t limit = kMaxL - kHeader - tag;
    uint8_t header[kHeader];
    bytes::StoreBE32(header, send_epoch_);
    bytes::StoreBE64(header + 4, send_seq_);
    // Advanced before sealing, so a failed seal or write cannot lead to the same nonce being used
    // again under this key.
    ++send_seq_;
    const size_t chunk = std::min(p.size() - sent, limit);
    const size_t l = tag + chunk + kHeader;
    if (l > kMaxL) co_return Fail("frame too large");
    if (write_frame_.size() < l + 2) write_frame_.resize(l + 2);
    write_frame_[0] = static_cast<uint8_t>(l >> 8);
    write_frame_[1] = static_cast<uint8_t>(l);
    std::memcpy(write_frame_.data() + 2, header, kHeader);
    uint8_t* body = write_frame_.data() + 2 + kHeader;
    std::memcpy(body, p.data() + sent, chunk);
    // Encrypts in place. The header is both nonce and associated data, so a changed epoch or
    // sequence makes Open fail on the other side.
    auto sealed = send_aead_->Seal(header, std::span<const uint8_t>(body, chunk), body,
                                   std::span<const uint8_t>(header, kHeader));
    if (!sealed) co_return Fail(sealed.error());
    auto w = co_await next_->Write(std::span<const uint8_t>(write_frame_.data(), l + 2));
    if (!w) co_return Fail(w.error());
    sent += chunk;
    if (auto st = MaybeBumpSendEpoch(chunk); !st) co_return Fail(st.error());
  }
  co_return p.size();
}

// The first record may carry any position, because the sender starts at random counters. With
// epoch 7 and sequence 41 expected, (7, 42) is out of order and epoch 6 is a replay, while epoch 8
// may have any sequence and must only pass the jump limit. The subtraction cannot wrap, as smaller
// epochs were rejected before it.
Status RecordConn::ValidateRecvPosition(uint32_t epoch, uint64_t seq) const {
  if (!recv_initialized_) return Ok();
  if (epoch < recv_epoch_) {
    return Fail(Errorf("replayed epoch: got %d want >=%d", epoch, recv_epoch_));
  }
  if (epoch == recv_epoch_ && seq != recv_seq_) {
    return Fail(Errorf("out of order: epoch=%d got=%d want=%d", epoch, seq, recv_seq_));
  }
  if (epoch - recv_epoch_ > kMaxEpochJump) {
    return Fail(Errorf("epoch jump too large: got=%d want<=%d", epoch - recv_epoch_, kMaxEpochJump));
  }
  return Ok();
}

// Fills b from *have onwards. The count lives with the caller, so a later call continues after an
// error where this one stopped, and returns at once if b is already full.
Task<Status> RecordConn::ReadInto(std::span<uint8_t> b, size_t* have) {
  while (*have < b.size()) {
    auto r = co_await next_->Read(b.subspan(*have));
    if (!r) co_return Fail(r.error());
    *have += *r;
  }
  co_return Ok();
}

Task<Result<size_t>> RecordConn::Read(std::span<uint8_t> p) {
  if (!next_) co_return Fail(net::ErrClosed());
  if (method_ == "none") co_return co_await next_->Read(p);
  if (p.empty()) co_return size_t{0};
  auto g = co_await read_mu_.Lock();
  if (!g) co_return Fail(g.error());
  if (failed_) co_return Fail("record connection failed after a rekey");
  // A record whose plaintext is empty carries nothing to hand out: read on to the next one.
  while (read_off_ == read_buf_.size()) {
    // A read that fails part way (a deadline the caller set) keeps what arrived for the next.
    if (in_len_have_ < sizeof in_len_) {
      if (auto st = co_await ReadInto(in_len_, &in_len_have_); !st) co_return Fail(st.error());
      const size_t l = size_t{in_len_[0]} << 8 | in_len_[1];
      if (l < kHeader) {
        in_len_have_ = 0;
        co_return Fail("frame too short");
      }
      in_rec_.assign(l, 0);
      in_rec_have_ = 0;
    }
    if (auto st = co_await ReadInto(in_rec_, &in_rec_have_); !st) co_return Fail(st.error());
    // The record is taken out and both counters are cleared before any check, so even after a
    // rejected record the next Read begins at a new length prefix.
    std::vector<uint8_t> rec = std::move(in_rec_);
    in_rec_.clear();
    in_len_have_ = 0;
    in_rec_have_ = 0;
    const size_t l = rec.size();
    const uint32_t epoch = bytes::LoadBE32(rec.data());
    const uint64_t seq = bytes::LoadBE64(rec.data() + 4);
    if (auto st = ValidateRecvPosition(epoch, seq); !st) co_return Fail(st.error());
    if (!recv_aead_ || recv_aead_epoch_ != epoch) {
      auto a = NewAeadFor(base_recv_, epoch);
      if (!a) co_return Fail(a.error());
      recv_aead_ = std::move(*a);
      recv_aead_epoch_ = epoch;
    }
    uint8_t* body = rec.data() + kHeader;
    auto opened = recv_aead_->Open(rec.data(), std::span<const uint8_t>(body, l - kHeader), body,
                                   std::span<const uint8_t>(rec.data(), kHeader));
    if (!opened) {
      co_return Fail(Errorf("decryption failed: epoch=%d seq=%d: %w", epoch, seq, opened.error()));
    }
    // The position moves only after the record has authenticated; a bad record leaves the expected
    // epoch and sequence as they were.
    recv_epoch_ = epoch;
    recv_seq_ = seq + 1;
    recv_initialized_ = true;
    read_buf_.assign(body, body + *opened);
    read_off_ = 0;
  }
  // A 1000-byte record read with a 300-byte buffer is handed out as 300, 300, 300 and 100 bytes;
  // the lower connection is not read again until it is used up.
  const size_t n = std::min(p.size(), read_buf_.size() - read_off_);
  std::memcpy(p.data(), read_buf_.data() + read_off_, n);
  read_off_ += n;
  if (read_off_ == read_buf_.size()) {
    read_buf_.clear();
    read_off_ = 0;
  }
  co_return n;
}

// Returns at once when plaintext is buffered or the connection has failed, so that the caller goes
// on to Read. Otherwise it looks down the chain for a waiter, passing only through layers whose
// reader may be replaced. A partly received record stays in place for the next Read.
Task<void> RecordConn::WaitReadable() {
  if (!next_ || failed_ || read_off_ < read_buf_.size()) co_return;
  net::ReadWaiter* lower = nullptr;
  for (auto c = next_; c && !lower; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
    lower = dynamic_cast<net::ReadWaiter*>(c.get());
  }
  if (!lower) co_return;
  // Swapping with an empty vector releases the memory during the wait; clear() would keep the
  // capacity.
  std::vector<uint8_t>().swap(read_buf_);
  read_off_ = 0;
  co_await lower->WaitReadable();
}

Task<Status> RecordConn::Rekey(std::span<const uint8_t> send_key, std::span<const uint8_t> recv_key) {
  if (!next_) co_return Fail("nil conn");
  if (method_ != "none") {
    if (auto st = ValidateBaseKey(send_key); !st) co_return Fail(Errorf("invalid send base key: %w", st.error()));
    if (auto st = ValidateBaseKey(recv_key); !st) co_return Fail(Errorf("invalid recv base key: %w", st.error()));
  }
  // Read keeps its lock while it waits for data, so Rekey does not finish before a pending Read
  // returns, and writers are held up meanwhile.
  auto wg = co_await write_mu_.Lock();
  if (!wg) co_return Fail(wg.error());
  auto rg = co_await read_mu_.Lock();
  if (!rg) co_return Fail(rg.error());
  base_send_.assign(send_key.begin(), send_key.end());
  base_recv_.assign(recv_key.begin(), recv_key.end());
  if (auto st = ResetTrafficState(); !st) {
    // Counters that were not renewed must not be used under the new keys.
    failed_ = true;
    co_return Fail(st.error());
  }
  // Plaintext not yet handed out is dropped.
  read_buf_.clear();
  read_off_ = 0;
  // The cached ciphers are matched by epoch number alone, so one left from the old keys could be
  // reused if the numbers coincide.
  send_aead_.reset();
  recv_aead_.reset();
  send_aead_epoch_ = 0;
  recv_aead_epoch_ = 0;
  co_return Ok();
}

namespace {

bool IsCanonicalScalar(const uint8_t* s) {
  // l = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Compares from the most significant byte down. A top byte of 0x0f is below the order and 0x11
  // above it; 0x10 leaves the decision to the lower bytes. A value equal to the order is rejected.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kL[i]) return true;
    if (s[i] > kL[i]) return false;
  }
  return false;
}

const Error& ErrNonCanonical() {
  static const Error e = Error::New("scalar is not below the group order");
  return e;
}

Point BaseMult(const uint8_t* scalar) {
  Point out{};
  // The scalar is used without clamping, which would alter its bits and break the match between a
  // split key's sum and the whole key.
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar) != 0) {
    out.fill(0);
    out[0] = 1;  // the zero scalar gives the neutral element
  }
  return out;
}

}  // namespace

// Accepts 64 hex digits for a whole scalar or 128 for two halves r and k, each of which must be
// below the group order. The halves are added modulo that order, so r = 5 and k = 7 give the same
// point as the whole scalar 12.
Result<Point> RecoverPublicKey(std::string_view hex) {
  bytes::HexError bad;
  auto decoded = bytes::HexDecode(hex, &bad);
  if (!decoded) return Fail(Errorf("invalid hex: %w", Error::New(bad.Text())));
  const std::vector<uint8_t>& b = *decoded;
  if (b.size() == 32) {
    if (!IsCanonicalScalar(b.data())) return Fail(Errorf("invalid scalar: %w", ErrNonCanonical()));
    return BaseMult(b.data());
  }
  if (b.size() == 64) {
    if (!IsCanonicalScalar(b.data())) return Fail(Errorf("invalid scalar r: %w", ErrNonCanonical()));
    if (!IsCanonicalScalar(b.data() + 32)) return Fail(Errorf("invalid scalar k: %w", ErrNonCanonical()));
    uint8_t sum[32];
    crypto_core_ed25519_scalar_add(sum, b.data(), b.data() + 32);
    return BaseMult(sum);
  }
  return Fail("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

std::string EncodePoint(const Point& p) { return bytes::HexEncode(p); }

}  // namespace orvane::transport::sudoku::crypto
