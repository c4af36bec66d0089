/*
 * Turns a raw connection into a Snell stream: a framing layer that encrypts, and above it a
 * request layer that handles headers and replies. Framed picks AeadConn for versions up to 3 and
 * V4Conn above that, and Snell reads the reply byte before it passes data on. Both framings draw
 * exact byte counts from a ReadAhead, open them in place and serve them from held_, a view into
 * the read block, so the block must not move or be released until held_ is empty. Errors that ruin
 * a direction stay in broken_ and are returned again by later reads, while an end signal or a
 * failed lower read is reported without being kept.
 */
#include "transport/snell/snell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/crypto/aead/aead.h"
#include "common/net/io.h"

namespace orvane::transport::snell {

using net::Task;

const Error& ErrUnexpectedEOF() { return net::ErrUnexpectedEOF(); }

const Error& ErrCommandNotSupport() {
  static const Error e = Error::New("command not support");
  return e;
}

namespace {

// Raw bytes read ahead per block: a whole largest frame fits with room to spare.
constexpr size_t kBlock = 64 * 1024;

Status RandomBytes(std::span<uint8_t> b) {
  if (b.empty()) return Ok();
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("snell: random source failed");
  }
  return Ok();
}

inline void Increment(std::array<uint8_t, 12>& n) { aead::Increment(n.data(), n.size()); }

using net::WriteAll;

using net::ReadFull;

}  // namespace

Result<std::array<uint8_t, 32>> DeriveKey(std::span<const uint8_t> psk,
                                          std::span<const uint8_t> salt) {
  // Idempotent and thread-safe; after the first call it only reads libsodium's own flag.
  if (sodium_init() < 0) return Fail("snell: key derivation unavailable");
  // libsodium takes the salt as a bare pointer and reads this many bytes from it, so a shorter
  // span would be read past its end.
  if (salt.size() != crypto_pwhash_argon2id_SALTBYTES) return Fail("snell: bad salt size");
  std::array<uint8_t, 32> out{};
  if (crypto_pwhash_argon2id(out.data(), out.size(), reinterpret_cast<const char*>(psk.data()),
                             psk.size(), salt.data(), 3, 8192,
                             crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
    return Fail("snell: key derivation failed");
  }
  return out;
}

Result<aead::AeadPtr> SnellCipher::Decrypter(std::span<const uint8_t> salt) const {
  // The key depends on the psk and the salt alone, so both directions derive it the same way and
  // differ just by their salts.
  return Encrypter(salt);
}

Result<aead::AeadPtr> SnellCipher::Encrypter(std::span<const uint8_t> salt) const {
  auto k = DeriveKey(psk_, salt);
  if (!k) return Fail(k.error());
  auto a = make_(std::span<const uint8_t>(k->data(), key_size_));
  // The derived key is wiped with a call the compiler won't drop, as it may with a memset on a
  // buffer about to go out of scope.
  OPENSSL_cleanse(k->data(), k->size());
  return a;
}

aead::CipherPtr NewCipher(std::span<const uint8_t> psk, int64_t version) {
  std::vector<uint8_t> p(psk.begin(), psk.end());
  if (version == 1) {
    return std::make_shared<SnellCipher>(std::move(p), 32, crypto::aead::NewChaCha20Poly1305);
  }
  return std::make_shared<SnellCipher>(std::move(p), 16, crypto::aead::NewAesGcm);
}

// ---- ReadAhead --------------------------------------------------------------------------------

Task<Status> ReadAhead::Need(net::Conn& c, size_t n) {
  // Nothing moves when enough is buffered, so the block stays where it is on this path.
  if (w_ - r_ >= n) co_return Ok();
  if (buf_.empty()) buf_ = bufpool::Get(kBlock);
  // Unread bytes move to the front so that n bytes fit behind them. With r_ = 100, w_ = 130 and n
  // = 50, 30 bytes move and the loop reads at least 20 more. This overwrites spans handed out by
  // Take, so callers must be done with them.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ < n) {
    // Reads as much as the block has room for, so bytes of later frames may come along. Whatever
    // arrived before an error stays buffered, and a later call goes on from there.
    auto got = co_await c.Read(std::span<uint8_t>(buf_.data() + w_, kBlock - w_));
    if (!got) {
      if (w_ > 0 && Is(got.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(got.error());
    }
    w_ += *got;
  }
  co_return Ok();
}

net::ReadWaiter* LowerWaiter(const net::ConnPtr& next) {
  net::ReadWaiter* lower = nullptr;
  // Goes down a layer only where the current one lets its reader be replaced; otherwise waiting
  // below it could miss bytes it holds or changes.
  for (auto c = next; c && !lower; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
    lower = dynamic_cast<net::ReadWaiter*>(c.get());
  }
  return lower;
}

// ---- AeadConn ---------------------------------------------------------------------------------

Task<void> AeadConn::WaitReadable() {
  // Returns at once when the next Read may have something to deliver or report without the lower
  // connection. Past this check no view into the block is left, which is what makes the release
  // below possible.
  if (broken_ || !held_.empty() || in_.Buffered() > 0) co_return;
  auto* lower = LowerWaiter(next_);
  if (!lower) co_return;
  in_.Release();
  co_await lower->WaitReadable();
}

Task<Result<size_t>> AeadConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  while (held_.empty()) {
    if (broken_) co_return Fail(broken_);
    const size_t need = dec_.Need();
    // Noted before the wait because Need reports a plain EOF whenever no bytes at all were
    // buffered. That is a clean end before a length field, but after one the announced payload is
    // lacking, so it becomes "unexpected EOF".
    const bool at_chunk_start = dec_.stage() == aead::StreamDecoder::Stage::kLength;
    if (auto st = co_await in_.Need(*next_, need); !st) {
      // A stream that ends between chunks ends cleanly; inside one it is cut short.
      if (Is(st.error(), net::ErrEOF()) && !at_chunk_start &&
          dec_.stage() != aead::StreamDecoder::Stage::kSalt) {
        co_return Fail(ErrUnexpectedEOF());
      }
      co_return Fail(st.error());
    }
    auto step = dec_.Step(in_.Take(need));
    if (!step) {
      // The end signal is not stored in broken_, so the next Read carries on with the chunk after
      // it.
      if (Is(step.error(), ErrZeroChunk())) co_return Fail(step.error());
      broken_ = step.error();
      co_return Fail(broken_);
    }
    held_ = *step;
  }
  // One call serves one chunk at most: a 1500-byte chunk read into 1000 bytes gives 1000, and the
  // next call gives the other 500 without touching the stream.
  const size_t n = std::min(b.size(), held_.size());
  std::memcpy(b.data(), held_.data(), n);
  held_ = held_.subspan(n);
  co_return n;
}

Task<Result<size_t>> AeadConn::Write(std::span<const uint8_t> b) {
  constexpr size_t kOverhead = 2 + 2 * kTagSize;
  // Rounds up, and counts one chunk for an empty write. 40000 bytes make 3 chunks (16383, 16383
  // and 7234) with 34 bytes of overhead each, so a first write reserves 16 + 102 + 40000 = 40118
  // bytes.
  const size_t chunks = b.empty() ? 1 : (b.size() + kMaxPayload - 1) / kMaxPayload;
  const bool first = !enc_.Started();
  std::vector<uint8_t> out((first ? kSaltSize : 0) + chunks * kOverhead + b.size());
  size_t at = 0;
  if (first) {
    if (auto st = enc_.Start(std::span<uint8_t>(out).first(kSaltSize)); !st) {
      co_return Fail(st.error());
    }
    at = kSaltSize;
  }
  size_t done = 0;
  // The body runs once even for an empty b, and that empty chunk is the end signal. What is sent
  // is cut to at, the bytes really produced, not the size reserved.
  do {
    auto piece = b.subspan(done, std::min(kMaxPayload, b.size() - done));
    auto chunk = enc_.SealChunk(piece, out.data() + at);
    if (!chunk) co_return Fail(chunk.error());
    at += chunk->size();
    done += piece.size();
  } while (done < b.size());
  if (auto st = co_await WriteAll(*next_, std::span<const uint8_t>(out).first(at)); !st) {
    co_return Fail(st.error());
  }
  co_return b.size();
}

// ---- version 4 --------------------------------------------------------------------------------

Result<aead::AeadPtr> V4Aead(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  auto k = DeriveKey(psk, salt);
  if (!k) return Fail(k.error());
  auto a = crypto::aead::NewAesGcm(std::span<const uint8_t>(k->data(), 16));
  OPENSSL_cleanse(k->data(), k->size());
  return a;
}

Result<uint64_t> CryptoRandomInt(uint64_t n) {
  if (n == 0) return Fail("snell: empty random range");
  // Rejection sampling over the largest multiple of n.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    if (auto st = RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v}); !st) {
      return Fail(st.error());
    }
    if (v < limit) return v % n;
  }
}

namespace {

Result<double> RandomUnitFloat64() {
  // A double holds every integer up to 2^53 exactly, so the quotient is at least 0 and stays below
  // 1.
  auto v = CryptoRandomInt(uint64_t(1) << 53);
  if (!v) return Fail(v.error());
  return static_cast<double>(*v) / static_cast<double>(uint64_t(1) << 53);
}

Result<std::vector<uint8_t>> MakeV4RandomPadding(size_t p) {
  std::vector<uint8_t> out(p);
  if (auto st = RandomBytes(out); !st) return Fail(st.error());
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t p, int64_t e) {
  if (e < 0 || e > static_cast<int64_t>(8 * p)) return Fail("snell v4 invalid padding bit count");
  const size_t bits = 8 * p;
  std::vector<uint8_t> slots(bits, 0);
  for (int64_t i = 0; i < e; ++i) slots[static_cast<size_t>(i)] = 1;
  // A Fisher-Yates shuffle from the top slot down. It just swaps slots, so the number of ones
  // stays e. With p = 0 there are no slots and the loop does not run.
  for (size_t i = bits; i-- > 1;) {
    auto j = CryptoRandomInt(i + 1);
    if (!j) return Fail(j.error());
    std::swap(slots[i], slots[*j]);
  }
  std::vector<uint8_t> out(p, 0);
  for (size_t i = 0; i < bits; ++i) {
    // Slot 10, for instance, becomes bit 2 of byte 1.
    if (slots[i]) out[i / 8] |= uint8_t(1u << (i % 8));
  }
  return out;
}

Result<std::vector<uint8_t>> MakeV4Padding(std::span<const uint8_t> sealed, size_t p) {
  if (p == 0) return std::vector<uint8_t>();
  int64_t ones = 0;
  // Ones are counted in whole groups of 4 bytes. Of 18 sealed bytes the first 16 are counted, and
  // the bits of the last 2 all go to zeros.
  const size_t counted = sealed.size() / 4 * 4;
  for (size_t i = 0; i < counted; ++i) ones += std::popcount(sealed[i]);
  const int64_t zeros = 8 * static_cast<int64_t>(sealed.size()) - ones;
  // Also catches an empty payload, and keeps the division below from having a zero divisor.
  if (zeros <= 0) return MakeV4RandomPadding(p);
  const double r = static_cast<double>(ones) / static_cast<double>(zeros);
  if (r <= 0.5 || r >= 1.6) return MakeV4RandomPadding(p);
  auto u = RandomUnitFloat64();
  if (!u) return Fail(u.error());
  // The target ratio of ones to zeros lies on the other side from the payload's own: 0.4 to 0.5
  // when ones lead, else 1.6 to 1.7.
  const double d = ones > zeros ? 0.4 + *u / 10 : 1.6 + *u / 10;
  // The ones wanted in padding and payload together, less those the payload has. With 100 sealed
  // bytes holding 390 ones, p = 300 and d = 1.65, that is 3200 * 0.6226 - 390, cut to 1602, which
  // fits the 2400 padding bits. With p = 10 it would be 157 for 80 bits, so random bytes are used
  // instead.
  const auto e = static_cast<int64_t>(8.0 * static_cast<double>(sealed.size() + p) * (d / (1 + d)) -
                                      static_cast<double>(ones));
  if (e >= 0 && e <= static_cast<int64_t>(8 * p)) return MakeV4BitCountPadding(p, e);
  return MakeV4RandomPadding(p);
}

void ExchangeV4(std::span<uint8_t> padding, std::span<uint8_t> sealed) {
  const size_t n = std::min(padding.size(), sealed.size());
  // Doing this twice restores both spans, so writer and reader share it: the writer calls it after
  // sealing, the reader before opening. With 5 padding bytes and a longer payload, offsets 0, 2
  // and 4 change places.
  for (size_t j = 0; j < n; j += 2) std::swap(padding[j], sealed[j]);
}

Result<std::unique_ptr<V4Writer>> V4Writer::New(std::span<const uint8_t> psk,
                                                clock::ClockPtr clock) {
  auto w = std::unique_ptr<V4Writer>(new V4Writer());
  if (auto st = RandomBytes(w->salt_); !st) return Fail(st.error());
  auto a = V4Aead(psk, w->salt_);
  if (!a) return Fail(a.error());
  w->aead_ = std::move(*a);
  auto pad = CryptoRandomInt(256);
  if (!pad) return Fail(pad.error());
  // Gives 256 to 511 bytes of padding, used for the first frame if that carries a payload.
  w->initial_padding_ = static_cast<uint16_t>(256 + *pad);
  w->clock_ = std::move(clock);
  return w;
}

uint16_t V4Writer::NextPayloadLimit() {
  const auto now = clock_->Now();
  int limit;
  // A default time point means no limit has been asked for yet. The first frame gives up payload
  // room for its padding, and a pause of over 30 seconds starts the growth again at 1421.
  if (last_write_ == clock::TimePoint{}) {
    limit = 1405 - initial_padding_;
  } else if (now - last_write_ > std::chrono::seconds(30)) {
    limit = 1421;
  } else {
    limit = payload_limit_;
  }
  last_write_ = now;
  // Each limit is 1421 above the last, up to 16383. With an initial padding of 300 the limits run
  // 1105, 2526, 3947 and so on.
  payload_limit_ = limit > 16382 ? 16383 : static_cast<uint16_t>(std::min(limit + 1421, 16383));
  return static_cast<uint16_t>(std::max(limit, 0));
}

Task<Status> V4Writer::WriteFrame(net::Conn& lower, std::span<const uint8_t> payload,
                                  size_t padding) {
  const size_t l = payload.size();
  if (l > kMaxPayload || padding > kMaxPayload) co_return Fail("snell v4 frame too large");
  // ReadFrame treats an empty frame with padding as a broken stream, so none may be sent.
  if (l == 0 && padding != 0) co_return Fail("snell v4 zero chunk with padding");
  const size_t salt = salt_sent_ ? 0 : kSaltSize;
  const size_t sealed_len = l > 0 ? l + kTagSize : 0;
  // A first frame with 1105 payload bytes and 300 of padding takes 16 + 23 + 300 + 1121 = 1460
  // bytes.
  std::vector<uint8_t> out(salt + kV4HeaderSize + padding + sealed_len);
  uint8_t* hdr = out.data() + salt;
  // Lengths are big-endian: padding 300 is sent as 1, 44 and payload length 1105 as 4, 81.
  uint8_t plain[7] = {4,
                      0,
                      0,
                      uint8_t(padding >> 8),
                      uint8_t(padding),
                      uint8_t(l >> 8),
                      uint8_t(l)};
  auto sh = aead_->Seal(nonce_.data(), plain, hdr);
  // The nonce advances even if sealing failed, because AES-GCM must not use a nonce twice under
  // one key. Header and payload take one each and an end signal takes one in all; ReadFrame counts
  // the same way.
  Increment(nonce_);
  if (!sh) co_return Fail(sh.error());
  uint8_t* body = hdr + kV4HeaderSize + padding;
  if (l > 0) {
    std::memcpy(body, payload.data(), l);
    auto sp = aead_->Seal(nonce_.data(), std::span<const uint8_t>(body, l), body);
    Increment(nonce_);
    if (!sp) co_return Fail(sp.error());
  }
  if (!salt_sent_) {
    std::memcpy(out.data(), salt_.data(), kSaltSize);
    salt_sent_ = true;
  }
  if (padding > 0) {
    std::span<uint8_t> sealed(body, sealed_len);
    // The padding is made last because its bits are chosen from the sealed bytes, not from the
    // plain payload.
    auto pad = MakeV4Padding(sealed, padding);
    if (!pad) co_return Fail(pad.error());
    std::span<uint8_t> dst(hdr + kV4HeaderSize, padding);
    std::memcpy(dst.data(), pad->data(), padding);
    ExchangeV4(dst, sealed);
  }
  co_return co_await WriteAll(lower, out);
}

Result<V4Writer*> V4Conn::Writer() {
  if (!w_) {
    auto w = V4Writer::New(psk_, clock_);
    if (!w) return Fail(w.error());
    w_ = std::move(*w);
  }
  return w_.get();
}

Task<Result<size_t>> V4Conn::Write(std::span<const uint8_t> b) {
  auto w = Writer();
  if (!w) co_return Fail(w.error());
  // Held for the whole Write: frames must reach the wire in nonce order, and another writer's
  // frame must not land between the pieces of this one.
  auto g = co_await (*w)->Mu().Lock();
  if (!g) co_return Fail(g.error());
  if (b.empty()) {
    if (auto st = co_await (*w)->WriteFrame(*next_, {}, 0); !st) co_return Fail(st.error());
    co_return 0;
  }
  size_t done = 0;
  while (done < b.size()) {
    size_t limit = (*w)->NextPayloadLimit();
    // A limit of 0, possible when the initial padding is set to 1405 or more, would give empty
    // pieces: each would go out as an end signal and done would never advance.
    if (limit == 0 || limit > kMaxPayload) limit = kMaxPayload;
    auto piece = b.subspan(done, std::min(limit, b.size() - done));
    auto st = co_await (*w)->WriteFrame(*next_, piece, (*w)->NextFramePaddingLength(piece.size()));
    if (!st) co_return Fail(st.error());
    done += piece.size();
  }
  co_return b.size();
}

Task<Result<size_t>> V4Conn::WritePacketFrame(std::span<const uint8_t> b) {
  // Fails rather than splits, since the peer must get these bytes as one frame. The frame limits
  // of Write are neither used nor advanced here.
  if (b.size() > kMaxPayload) co_return Fail("snell v4 frame too large");
  auto w = Writer();
  if (!w) co_return Fail(w.error());
  auto g = co_await (*w)->Mu().Lock();
  if (!g) co_return Fail(g.error());
  auto st = co_await (*w)->WriteFrame(*next_, b, (*w)->NextFramePaddingLength(b.size()));
  if (!st) co_return Fail(st.error());
  co_return b.size();
}

Task<Status> V4Conn::ReadFrame() {
  // Each step takes its bytes only once they are all there, so a read that fails part-way (a
  // deadline) leaves the direction where it was and the next read goes on from there.
  if (!r_aead_) {
    if (auto st = co_await in_.Need(*next_, kSaltSize); !st) co_return Fail(st.error());
    auto a = V4Aead(psk_, in_.Take(kSaltSize));
    if (!a) {
      broken_ = a.error();
      co_return Fail(broken_);
    }
    r_aead_ = std::move(*a);
  }
  if (!have_header_) {
    if (auto st = co_await in_.Need(*next_, kV4HeaderSize); !st) co_return Fail(st.error());
    auto hdr = in_.Take(kV4HeaderSize);
    // Opened in place, so the plain header fields lie at the start of the same bytes. They are
    // copied into members because the next Need may move the block.
    auto n = r_aead_->Open(r_nonce_.data(), hdr, hdr.data());
    Increment(r_nonce_);
    if (!n) {
      broken_ = n.error();
      co_return Fail(broken_);
    }
    if (*n != 7 || hdr[0] != 4) {
      broken_ = Error::New("snell v4 invalid frame header");
      co_return Fail(broken_);
    }
    const size_t p = (size_t(hdr[3]) << 8) | hdr[4];
    const size_t l = (size_t(hdr[5]) << 8) | hdr[6];
    if (l == 0) {
      // The end signal; the direction goes on with the next frame.
      if (p == 0) co_return Fail(ErrZeroChunk());
      broken_ = Error::New("snell v4 zero chunk with padding");
      co_return Fail(broken_);
    }
    if (l > kMaxPayload || p > kMaxPayload) {
      broken_ = Error::New("snell v4 frame too large");
      co_return Fail(broken_);
    }
    pad_len_ = p;
    payload_len_ = l;
    have_header_ = true;
  }
  // At most 16383 + 16383 + 16 = 32782 bytes, which fits the 64 KiB read block.
  const size_t total = pad_len_ + payload_len_ + kTagSize;
  if (auto st = co_await in_.Need(*next_, total); !st) {
    // Need gives a plain EOF when not one byte of the body came. The header has announced a body,
    // so here that is a cut stream, unlike an EOF before a header.
    if (Is(st.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
    co_return Fail(st.error());
  }
  have_header_ = false;
  auto frame = in_.Take(total);
  auto padding = frame.first(pad_len_);
  auto sealed = frame.subspan(pad_len_);
  ExchangeV4(padding, sealed);
  auto m = r_aead_->Open(r_nonce_.data(), sealed, sealed.data());
  Increment(r_nonce_);
  if (!m) {
    broken_ = m.error();
    co_return Fail(broken_);
  }
  held_ = sealed.first(*m);
  co_return Ok();
}

Task<Result<size_t>> V4Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  while (held_.empty()) {
    if (broken_) co_return Fail(broken_);
    auto st = co_await ReadFrame();
    if (!st) co_return Fail(st.error());
  }
  const size_t n = std::min(b.size(), held_.size());
  std::memcpy(b.data(), held_.data(), n);
  held_ = held_.subspan(n);
  co_return n;
}

Task<void> V4Conn::WaitReadable() {
  if (broken_ || !held_.empty() || in_.Buffered() > 0) co_return;
  auto* lower = LowerWaiter(next_);
  if (!lower) co_return;
  // Nothing is read ahead: the block is made again by the read that follows.
  in_.Release();
  co_await lower->WaitReadable();
}

// ---- Snell ------------------------------------------------------------------------------------

Task<void> Snell::WaitReadable() {
  if (auto* lower = LowerWaiter(next_)) co_await lower->WaitReadable();
}

Task<Result<size_t>> Snell::Read(std::span<uint8_t> b) {
  if (auto st = co_await ReadReply(); !st) co_return Fail(st.error());
  co_return co_await next_->Read(b);
}

Task<Status> Snell::ReadReply() {
  // HalfClose and Pool::Return clear this flag again, so each request on a reused stream reads its
  // own reply.
  if (reply_) co_return Ok();
  uint8_t first = 0;
  auto n = co_await next_->Read(std::span<uint8_t>(&first, 1));
  if (!n) co_return Fail(n.error());
  // Set as soon as the byte is consumed, whatever its value, so the next Read doesn't take a later
  // byte for a reply. If reading the byte failed, the flag stays clear and a later call tries
  // again.
  reply_ = true;
  if (first == kReplyTunnel) co_return Ok();
  if (first != kReplyError) co_return Fail(ErrCommandNotSupport());
  // Holds the error code and the message length. The bytes 2, 5, 3, "bad" are reported as code 5
  // with message "bad".
  uint8_t head[2];
  if (auto st = co_await ReadFull(*next_, head); !st) co_return Fail(st.error());
  std::string msg(head[1], '\0');
  if (head[1] > 0) {
    if (auto st = co_await ReadFull(
            *next_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), msg.size()));
        !st) {
      co_return Fail(st.error());
    }
  }
  co_return Fail(Errorf("server reported code: %d, message: %s", int(head[0]), msg));
}

Task<Result<size_t>> Snell::WritePacketFrame(std::span<const uint8_t> b) {
  // V4Conn is a FrameWriter. AeadConn is not, and its Write keeps up to 16383 bytes in one chunk
  // but splits anything longer.
  if (auto* f = dynamic_cast<FrameWriter*>(next_.get())) co_return co_await f->WritePacketFrame(b);
  co_return co_await next_->Write(b);
}

namespace {

net::ConnPtr Framed(net::ConnPtr c, std::span<const uint8_t> psk, int64_t version,
                    clock::ClockPtr clock) {
  if (version > 3) {
    return std::make_shared<V4Conn>(std::move(c), std::vector<uint8_t>(psk.begin(), psk.end()),
                                    std::move(clock));
  }
  return std::make_shared<AeadConn>(std::move(c), NewCipher(psk, version));
}

}  // namespace

SnellPtr ServerStreamConn(net::ConnPtr c, std::span<const uint8_t> psk, int64_t version,
                          clock::ClockPtr clock) {
  return std::make_shared<Snell>(Framed(std::move(c), psk, version, std::move(clock)), true);
}

SnellPtr ClientStreamConn(net::ConnPtr c, std::span<const uint8_t> psk, int64_t version,
                          clock::ClockPtr clock) {
  return std::make_shared<Snell>(Framed(std::move(c), psk, version, std::move(clock)), false);
}

Task<Status> WriteHeaderWithReuse(net::Conn& c, std::string_view host, uint16_t port,
                                  int64_t version, bool reuse) {
  if (host.size() > 255) co_return Fail(Errorf("snell host too long: %d bytes", host.size()));
  std::vector<uint8_t> b;
  b.reserve(6 + host.size());
  b.push_back(kVersion);
  b.push_back(version == 2 || reuse ? kCommandConnectV2 : kCommandConnect);
  // The client id is sent empty, as a zero length. For "a.com", port 443 and reuse, the 11 bytes
  // are 1, 5, 0, 5, the name, then 1, 187.
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Status> WriteUDPHeader(net::Conn& c, int64_t version) {
  if (version < 3) co_return Fail("unsupport UDP version");
  const uint8_t b[3] = {kVersion, kCommandUDP, 0};
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Status> HalfClose(const net::ConnPtr& c) {
  auto w = co_await c->Write({});
  if (!w) co_return Fail(w.error());
  // Done only after the end signal went out, so a failed write leaves the reply state alone. A
  // connection of another type just gets the empty write.
  if (auto* s = dynamic_cast<Snell*>(c.get())) s->ExpectReply();
  co_return Ok();
}

Task<Status> WriteCommandError(net::Conn& c, uint8_t code, std::string_view message) {
  // The length goes out in one byte, so a longer message has to be cut for ReadReply to find its
  // end.
  if (message.size() > 255) message = message.substr(0, 255);
  std::vector<uint8_t> b = {kReplyError, code, static_cast<uint8_t>(message.size())};
  b.insert(b.end(), message.begin(), message.end());
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace orvane::transport::snell
