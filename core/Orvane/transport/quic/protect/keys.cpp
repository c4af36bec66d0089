/*
 * Derives the secrets and keys of QUIC packet protection with HKDF over OpenSSL's HMAC, and
 * computes and checks Retry tags. A version salt and a connection ID go through HkdfExtract,
 * HkdfExpandLabel turns the result into one secret per direction, and DeriveKeys expands such a
 * secret into packet keys; NextSecret steps it on for a key update. Library failures come back as
 * a failed Result, but an unknown version or an out-of-range length throws std::logic_error, so
 * callers must screen network input first.
 */
#include "transport/quic/protect/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "common/crypto/aead/aead.h"
#include "common/crypto/cipher/stream.h"
#include "transport/quic/wire/packet.h"

namespace orvane::transport::quic::protect {

namespace {

// Each salt is the HMAC key of HkdfExtract. Both ends need the same bytes, or their Initial keys
// differ and neither opens the other's packets.
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
// Draft 29's Initial salt: its Initial packets still reach servers from older clients.
constexpr uint8_t kSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
// A Retry key belongs with the nonce of the same version; RetryIntegrityTag picks both by one
// flag.
constexpr uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                     0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr uint8_t kRetryKeyV2[] = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                   0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr uint8_t kRetryNonceV2[] = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c,
                                     0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};

struct Labels {
  std::string_view key, iv, hp, ku;
};

// Two callers use this only for its throw: it must run before they choose a salt or Retry key,
// since those choices fall back to version 1.
const Labels& LabelsFor(uint32_t version) {
  static const Labels v1{"quic key", "quic iv", "quic hp", "quic ku"};
  static const Labels v2{"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};
  if (version == wire::kVersion1 || version == kVersionDraft29) return v1;
  if (version == wire::kVersion2) return v2;
  throw std::logic_error("quic: no keys for this version");
}

// Must agree with SecretLength, which HkdfExpandLabel takes as the output size of this hash.
const EVP_MD* Md(CipherSuite suite) {
  return suite == CipherSuite::kAes256Gcm ? EVP_sha384() : EVP_sha256();
}

Result<Bytes> Hmac(CipherSuite suite, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // An empty span may hold a null pointer, which OpenSSL's HMAC interface can read as no key
  // given. Pointing at this byte with length 0 passes a real but empty input.
  static const uint8_t kEmpty = 0;
  if (HMAC(Md(suite), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len) == nullptr)
    return Fail(crypto::cipher::LibraryFault("HMAC"));
  out.resize(len);
  return out;
}

}  // namespace

size_t KeyLength(CipherSuite suite) { return suite == CipherSuite::kAes128Gcm ? 16 : 32; }
size_t SecretLength(CipherSuite suite) { return suite == CipherSuite::kAes256Gcm ? 48 : 32; }

Result<Bytes> HkdfExtract(CipherSuite suite, std::span<const uint8_t> salt,
                          std::span<const uint8_t> ikm) {
  const Bytes zero(SecretLength(suite), 0);
  return Hmac(suite, salt.empty() ? std::span<const uint8_t>(zero) : salt, ikm);
}

Result<Bytes> HkdfExpandLabel(CipherSuite suite, std::span<const uint8_t> secret,
                              std::string_view label, std::span<const uint8_t> context,
                              size_t length) {
  const size_t hash_len = SecretLength(suite);
  // The one-byte round counter allows at most 255 hash outputs, and label and context each have a
  // one-byte length field. The 6 is the size of the "tls13 " prefix.
  if (length > 255 * hash_len || 6 + label.size() > 255 || context.size() > 255)
    throw std::logic_error("quic: HKDF label out of range");
  Bytes info;
  // For "quic key" with 16 bytes wanted, info is 00 10, then 0e (6 + 8 = 14), the 14 label
  // characters and 00 for the empty context: 18 bytes.
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) || info || i).
  Bytes out, t, block;
  // T(0) is empty, so the first block is just info and 01. At the maximum length the loop ends
  // after round 255, before the wrapped counter is used.
  for (uint8_t i = 1; out.size() < length; ++i) {
    block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    auto next = Hmac(suite, secret, block);
    if (!next) return Fail(next.error());
    OPENSSL_cleanse(t.data(), t.size());
    t = std::move(*next);
    out.insert(out.end(), t.begin(), t.end());
  }
  // Rounds yield whole hashes, so the surplus is cut: a 16-byte key takes one 32-byte SHA-256
  // round and keeps its first half.
  out.resize(length);
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

Result<InitialSecrets> DeriveInitialSecrets(uint32_t version, std::span<const uint8_t> dcid) {
  LabelsFor(version);  // refuses other versions
  std::span<const uint8_t> salt = version == wire::kVersion2       ? std::span<const uint8_t>(kSaltV2)
                                  : version == kVersionDraft29 ? std::span<const uint8_t>(kSaltDraft29)
                                                               : std::span<const uint8_t>(kSaltV1);
  // Initial packets use AES-128-GCM with SHA-256 whatever suite the handshake later picks, hence
  // the 32-byte secrets below.
  constexpr auto kSuite = CipherSuite::kAes128Gcm;
  auto initial = HkdfExtract(kSuite, salt, dcid);
  if (!initial) return Fail(initial.error());
  auto client = HkdfExpandLabel(kSuite, *initial, "client in", {}, 32);
  auto server = HkdfExpandLabel(kSuite, *initial, "server in", {}, 32);
  if (!client) return Fail(client.error());
  if (!server) return Fail(server.error());
  return InitialSecrets{std::move(*initial), std::move(*client), std::move(*server)};
}

// The three expansions differ only in label and length, so none reveals another. The 12-byte IV is
// the size Protector::New insists on.
Result<KeyMaterial> DeriveKeys(uint32_t version, CipherSuite suite,
                               std::span<const uint8_t> secret) {
  const Labels& l = LabelsFor(version);
  auto key = HkdfExpandLabel(suite, secret, l.key, {}, KeyLength(suite));
  auto iv = HkdfExpandLabel(suite, secret, l.iv, {}, 12);
  auto hp = HkdfExpandLabel(suite, secret, l.hp, {}, KeyLength(suite));
  if (!key) return Fail(key.error());
  if (!iv) return Fail(iv.error());
  if (!hp) return Fail(hp.error());
  return KeyMaterial{std::move(*key), std::move(*iv), std::move(*hp)};
}

// The result is again SecretLength bytes, so it can be fed back in for the update after that, as
// well as into DeriveKeys.
Result<Bytes> NextSecret(uint32_t version, CipherSuite suite, std::span<const uint8_t> secret) {
  return HkdfExpandLabel(suite, secret, LabelsFor(version).ku, {}, SecretLength(suite));
}

Result<std::array<uint8_t, 16>> RetryIntegrityTag(uint32_t version, std::span<const uint8_t> odcid,
                                                  std::span<const uint8_t> retry_without_tag) {
  LabelsFor(version);
  if (version == kVersionDraft29) throw std::logic_error("quic: no Retry key for draft 29");
  const bool v2 = version == wire::kVersion2;
  if (odcid.size() > 255) throw std::logic_error("quic: connection ID too long");
  // One keyed context per version and thread: Retry tags are checked on the receive path.
  thread_local Result<crypto::aead::AeadPtr> aead_v1 = crypto::aead::NewAesGcm(kRetryKeyV1);
  // Both contexts are built on a thread's first call that gets here, whichever version it asks
  // for. A failure to build one is kept too and returned by each later call for that version on
  // the thread.
  thread_local Result<crypto::aead::AeadPtr> aead_v2 = crypto::aead::NewAesGcm(kRetryKeyV2);
  auto& aead = v2 ? aead_v2 : aead_v1;
  if (!aead) return Fail(aead.error());
  Bytes pseudo;
  pseudo.reserve(1 + odcid.size() + retry_without_tag.size());
  // The length byte marks where the connection ID ends and the packet begins; being a single byte,
  // it is why IDs over 255 bytes are refused above.
  pseudo.push_back(static_cast<uint8_t>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.begin(), odcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());
  std::array<uint8_t, 16> tag{};
  // The plaintext is empty and everything goes in as associated data, so the output is the 16-byte
  // tag alone.
  auto n = (*aead)->Seal(v2 ? kRetryNonceV2 : kRetryNonceV1, {}, tag.data(), pseudo);
  if (!n) return Fail(n.error());
  return tag;
}

bool VerifyRetry(uint32_t version, std::span<const uint8_t> odcid,
                 std::span<const uint8_t> retry_packet) {
  // These checks turn bad input into false where RetryIntegrityTag would throw, and keep the
  // subtraction below from wrapping on a short packet.
  if (!wire::IsSupportedVersion(version) || retry_packet.size() < wire::kRetryTagLength ||
      odcid.size() > 255)
    return false;
  size_t body = retry_packet.size() - wire::kRetryTagLength;
  auto tag = RetryIntegrityTag(version, odcid, retry_packet.first(body));
  // CRYPTO_memcmp takes the same time wherever the tags differ. A crypto library failure also
  // counts as a mismatch.
  return tag && CRYPTO_memcmp(tag->data(), retry_packet.data() + body, tag->size()) == 0;
}

}  // namespace orvane::transport::quic::protect
