/*
 * Builds and checks the Retry tokens that let a server answer a first Initial without keeping
 * state, and makes stateless resets for connections it no longer knows. MakeRetry seals what Check
 * needs later into the token itself: the issue time, both connection IDs and the client's address.
 * Check opens the token from the repeated Initial and hands back the two IDs. Both depend on the
 * one AEAD key made in the constructor. The reset functions share none of that state and work only
 * from the caller's key and connection ID.
 */
#include "transport/quic/endpoint/retry.h"

#include "common/bytes/endian.h"
#include "component/tls/client/crypto.h"
#include "transport/quic/protect/keys.h"

namespace orvane::transport::quic::endpoint {

namespace {

constexpr size_t kNonce = 12;
constexpr uint8_t kTokenForm = 1;

void PutPrefixed(Bytes& b, std::span<const uint8_t> v) {
  b.push_back(static_cast<uint8_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
}

// Reads what PutPrefixed and AppendBE64 wrote, front to back. A read that would run past the end
// returns false and leaves rest where it was. With rest = {2, a, b, c}, Prefixed yields {a, b} and
// leaves {c}.
struct Cursor {
  std::span<const uint8_t> rest;
  bool U64(uint64_t* v) {
    if (rest.size() < 8) return false;
    *v = bytes::LoadBE64(rest.data());
    rest = rest.subspan(8);
    return true;
  }
  bool Prefixed(std::span<const uint8_t>* v) {
    if (rest.empty() || rest.size() < 1u + rest[0]) return false;
    *v = rest.subspan(1, rest[0]);
    rest = rest.subspan(1u + rest[0]);
    return true;
  }
};

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// The key is random per instance, so a token from another validator or an earlier run does not
// open here. If the cipher cannot be made, aead_ stays empty: MakeRetry then fails and Check
// refuses every token.
RetryValidator::RetryValidator(clock::ClockPtr clock, std::chrono::seconds validity)
    : clock_(std::move(clock)), validity_(validity) {
  Bytes key(32);
  component::tls::client::RandomBytes(key);
  auto a = crypto::aead::NewAesGcm(key);
  if (a) aead_ = std::move(*a);
}

Result<Bytes> RetryValidator::MakeRetry(const wire::Header& initial, std::string_view address) {
  if (!aead_) return Fail("quic: no token key");
  // The length prefix is a single byte, so a longer address would be cut to a wrong length.
  if (address.size() > 255) return Fail("quic: address too long for a token");
  Bytes retry_scid(8);
  component::tls::client::RandomBytes(retry_scid);
  Bytes plain{kTokenForm};
  const auto issued =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch());
  bytes::AppendBE64(plain, static_cast<uint64_t>(issued.count()));
  PutPrefixed(plain, initial.dcid);
  PutPrefixed(plain, retry_scid);
  PutPrefixed(plain, AsBytes(address));
  // The layout is nonce in the clear, sealed fields, then AEAD tag; Check slices by the same
  // offsets.
  Bytes token(kNonce + plain.size() + aead_->Overhead());
  component::tls::client::RandomBytes(std::span(token).first(kNonce));
  if (auto n = aead_->Seal(token.data(), plain, token.data() + kNonce); !n) return Fail(n.error());
  // The Retry goes back to the connection ID the client chose for itself.
  Bytes packet;
  wire::AppendRetryWithoutTag(packet, initial.version, initial.scid, retry_scid, token);
  // The tag also covers the client's original destination ID, which the packet itself does not
  // carry.
  auto tag = protect::RetryIntegrityTag(initial.version, initial.dcid, packet);
  if (!tag) return Fail(tag.error());
  packet.insert(packet.end(), tag->begin(), tag->end());
  return packet;
}

std::optional<RetryValidator::Validated> RetryValidator::Check(const wire::Header& initial,
                                                               std::string_view address) {
  const auto& t = initial.token;
  // The extra byte guarantees a non-empty plaintext, so plain[0] below can be read.
  if (!aead_ || t.size() < kNonce + aead_->Overhead() + 1) return std::nullopt;
  Bytes plain(t.size() - kNonce - aead_->Overhead());
  if (!aead_->Open(t.data(), t.subspan(kNonce), plain.data())) return std::nullopt;
  Cursor c{plain};
  uint64_t issued_ms = 0;
  std::span<const uint8_t> odcid, retry_scid, addr;
  if (plain[0] != kTokenForm) return std::nullopt;
  c.rest = c.rest.subspan(1);
  if (!c.U64(&issued_ms) || !c.Prefixed(&odcid) || !c.Prefixed(&retry_scid) || !c.Prefixed(&addr) ||
      !c.rest.empty()) {
    return std::nullopt;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch());
  const auto age = now - std::chrono::milliseconds(issued_ms);
  // A negative age, as after the wall clock is set back, is refused too.
  if (age < std::chrono::milliseconds(0) || age > validity_) return std::nullopt;
  // A client that followed the Retry addresses its next Initial to retry_scid.
  if (!Same(addr, AsBytes(address)) || !Same(retry_scid, initial.dcid)) return std::nullopt;
  return Validated{Bytes(odcid.begin(), odcid.end()), Bytes(retry_scid.begin(), retry_scid.end())};
}

// Deterministic in key and cid, so a server that lost the connection can still recompute the
// token.
ResetToken StatelessResetToken(std::span<const uint8_t> key, std::span<const uint8_t> cid) {
  Bytes mac = component::tls::client::Hmac(EVP_sha256(), key, cid);
  ResetToken t{};
  std::copy_n(mac.begin(), t.size(), t.begin());
  return t;
}

std::optional<Bytes> MakeStatelessReset(std::span<const uint8_t> key, std::span<const uint8_t> cid,
                                        size_t received_size) {
  // The smallest a reset may be: it must look like a short-header packet with room for a
  // connection ID, a packet number and a tag (RFC 9000, section 10.3).
  constexpr size_t kMinReset = 21;
  if (received_size <= kMinReset) return std::nullopt;
  // Always shorter than the packet answered, so two endpoints cannot trade resets forever: 22
  // bytes get 21, 1200 get 41.
  const size_t size = std::min<size_t>(received_size - 1, 41);
  Bytes out(size);
  component::tls::client::RandomBytes(std::span(out).first(size - 16));
  out[0] = static_cast<uint8_t>((out[0] & 0x3f) | 0x40);  // short header, fixed bit set
  const ResetToken t = StatelessResetToken(key, cid);
  std::copy(t.begin(), t.end(), out.end() - 16);
  return out;
}

}  // namespace orvane::transport::quic::endpoint
