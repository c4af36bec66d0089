#include "component/tls/record.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "component/tls/tls.h"

namespace orvane::component::tls::record {

namespace {

constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kNewSessionTicket = 4;
// Handshake messages after the handshake are session tickets and key updates: a ticket and its
// extensions fit in this with room to spare.
constexpr size_t kMaxPostHandshakeMessage = 4 + 65536 + 2048;
constexpr size_t kHandshakeHeader = 4;

const EVP_MD* MdOf(Suite s) { return s == Suite::kAes256GcmSha384 ? EVP_sha384() : EVP_sha256(); }

size_t KeyLen(Suite s) { return s == Suite::kAes128GcmSha256 ? 16 : 32; }

// The cipher is looked up when a key is set; the records under it reuse the context as it is.
const EVP_CIPHER* CipherOf(Suite s) {
  switch (s) {
    case Suite::kAes128GcmSha256:
      return EVP_aes_128_gcm();
    case Suite::kAes256GcmSha384:
      return EVP_aes_256_gcm();
    case Suite::kChaCha20Poly1305Sha256:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

}  // namespace

std::optional<Suite> SuiteOf(uint16_t iana) {
  switch (iana) {
    case 0x1301:
      return Suite::kAes128GcmSha256;
    case 0x1302:
      return Suite::kAes256GcmSha384;
    case 0x1303:
      return Suite::kChaCha20Poly1305Sha256;
    default:
      return std::nullopt;
  }
}

size_t HashLen(Suite s) { return s == Suite::kAes256GcmSha384 ? 48 : 32; }

void Secret::Wipe() {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  len = 0;
}

bool ExpandLabel(Suite s, std::span<const uint8_t> secret, std::string_view label,
                 std::span<uint8_t> out) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  uint8_t info[2 + 1 + 6 + 32 + 1 + 1];
  if (label.size() > 32 || out.size() > 2 * HashLen(s)) return false;
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(out.size() >> 8);
  info[n++] = static_cast<uint8_t>(out.size());
  info[n++] = static_cast<uint8_t>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // empty context
  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) | info | i).
  const EVP_MD* md = MdOf(s);
  const size_t hl = HashLen(s);
  uint8_t block[64 + sizeof info + 1];
  uint8_t t[64];
  size_t have = 0, tlen = 0;
  for (uint8_t i = 1; have < out.size(); ++i) {
    size_t m = 0;
    std::memcpy(block, t, tlen);
    m += tlen;
    std::memcpy(block + m, info, n);
    m += n;
    block[m++] = i;
    unsigned int got = 0;
    if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), block, m, t, &got) ||
        got != hl) {
      OPENSSL_cleanse(t, sizeof t);
      OPENSSL_cleanse(block, sizeof block);
      return false;
    }
    tlen = hl;
    const size_t take = std::min(hl, out.size() - have);
    std::memcpy(out.data() + have, t, take);
    have += take;
  }
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

TrafficKey::~TrafficKey() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

Status TrafficKey::Init(Suite s, bool seal, Secret& secret, uint64_t seq) {
  suite_ = s;
  seal_ = seal;
  if (secret.len != HashLen(s)) {
    secret.Wipe();
    return Fail(Error::New("tls: traffic secret of the wrong length"));
  }
  std::memcpy(secret_.bytes.data(), secret.bytes.data(), secret.len);
  secret_.len = secret.len;
  secret.Wipe();
  if (auto st = Rekey(); !st) return st;
  seq_ = seq;
  return Ok();
}

Status TrafficKey::Update() {
  Secret next;
  next.len = secret_.len;
  if (!ExpandLabel(suite_, secret_.view(), "traffic upd", {next.bytes.data(), next.len})) {
    return Fail(Error::New("tls: key update failed"));
  }
  std::memcpy(secret_.bytes.data(), next.bytes.data(), next.len);
  if (auto st = Rekey(); !st) return st;
  seq_ = 0;
  return Ok();
}

Status TrafficKey::Rekey() {
  std::array<uint8_t, 32> key{};
  const size_t klen = KeyLen(suite_);
  bool ok = ExpandLabel(suite_, secret_.view(), "key", {key.data(), klen}) &&
            ExpandLabel(suite_, secret_.view(), "iv", iv_);
  if (ok) {
    if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = CipherOf(suite_);
    ok = ctx_ && cipher &&
         EVP_CipherInit_ex(ctx_, cipher, nullptr, nullptr, nullptr, seal_ ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, -1) == 1;
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Fail(Error::New("tls: record keys could not be set"));
  return Ok();
}

void TrafficKey::Nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

bool TrafficKey::Seal(uint8_t type, std::span<const uint8_t> data, uint8_t* out) {
  const size_t len = data.size() + 1 + kTag;
  out[0] = kApplicationData;
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<uint8_t>(len >> 8);
  out[4] = static_cast<uint8_t>(len);
  uint8_t nonce[12];
  Nonce(nonce);
  int l = 0;
  const int n = static_cast<int>(data.size());
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &l, out, kHeader) == 1 &&
            (n == 0 || (EVP_CipherUpdate(ctx_, out + kHeader, &l, data.data(), n) == 1 && l == n)) &&
            EVP_CipherUpdate(ctx_, out + kHeader + n, &l, &type, 1) == 1 && l == 1 &&
            EVP_CipherFinal_ex(ctx_, out + kHeader + n + 1, &l) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + kHeader + n + 1) == 1;
  if (ok) ++seq_;
  return ok;
}

bool TrafficKey::Open(const uint8_t* header, std::span<const uint8_t> body, uint8_t* out) {
  if (body.size() < kTag) return false;
  const int n = static_cast<int>(body.size() - kTag);
  uint8_t nonce[12];
  Nonce(nonce);
  uint8_t tag[kTag];
  std::memcpy(tag, body.data() + n, kTag);
  int l = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &l, header, kHeader) == 1 &&
            (n == 0 || (EVP_CipherUpdate(ctx_, out, &l, body.data(), n) == 1 && l == n)) &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
            EVP_CipherFinal_ex(ctx_, out + n, &l) == 1;
  if (ok) ++seq_;
  return ok;
}

Error Reader::Failure(uint8_t alert, std::string_view what) {
  alert_ = alert;
  return Error::New("tls: read: " + std::string(what));
}

Result<Opened> Reader::Next(std::span<uint8_t> in, std::span<uint8_t> out) {
  Opened r;
  if (in.size() < kHeader) return r;
  const uint8_t* h = in.data();
  const size_t len = size_t{h[3]} << 8 | h[4];
  // After the handshake every record is protected and says so (a change_cipher_spec is no
  // longer allowed either).
  if (h[0] != kApplicationData) return Fail(Failure(kAlertUnexpectedMessage, "unexpected record type"));
  if (len > kMaxCiphertext) return Fail(Failure(kAlertRecordOverflow, "record overflow"));
  if (len < kTag) return Fail(Failure(kAlertBadRecordMac, "decryption failed or bad record mac"));
  if (in.size() < kHeader + len) return r;
  std::span<uint8_t> body = in.subspan(kHeader, len);
  const size_t plain = len - kTag;
  r.in_place = out.size() < plain;
  uint8_t* dst = r.in_place ? body.data() : out.data();
  if (!key_.Open(h, body, dst)) {
    return Fail(Failure(kAlertBadRecordMac, "decryption failed or bad record mac"));
  }
  r.consumed = kHeader + len;
  // The content type is the last non-zero byte; the zeros behind it are padding.
  size_t end = plain;
  while (end > 0 && dst[end - 1] == 0) --end;
  if (end == 0) return Fail(Failure(kAlertUnexpectedMessage, "record without a content type"));
  const uint8_t type = dst[end - 1];
  std::span<uint8_t> content(dst, end - 1);
  if (content.size() > kMaxPlaintext) return Fail(Failure(kAlertRecordOverflow, "record overflow"));
  if (type != kHandshake && !hs_.empty()) {
    return Fail(Failure(kAlertUnexpectedMessage, "handshake message interrupted"));
  }
  switch (type) {
    case kApplicationData:
      r.data = content;
      return r;
    case kHandshake: {
      if (content.empty()) return Fail(Failure(kAlertUnexpectedMessage, "empty handshake record"));
      bool updated = false;
      if (auto st = Handshake(content, &updated); !st) return Fail(st.error());
      if (updated && !hs_.empty()) {
        return Fail(Failure(kAlertUnexpectedMessage, "key update not at a record boundary"));
      }
      return r;
    }
    case kAlert: {
      if (content.size() != 2) return Fail(Failure(kAlertDecodeError, "malformed alert"));
      const uint8_t desc = content[1];
      if (desc == kAlertCloseNotify) {
        closed_ = true;
        return r;
      }
      if (desc == kAlertUserCanceled) return r;  // a close_notify follows
      // Every other alert ends the connection, whatever level it names.
      peer_alert_ = desc;
      return Fail(Error::FromCode(AlertCode(desc), std::string("tls: read: alert ") +
                                                       SSL_alert_desc_string_long(desc)));
    }
    default:
      return Fail(Failure(kAlertUnexpectedMessage, "unexpected record type"));
  }
}

Status Reader::Handshake(std::span<const uint8_t> fragment, bool* updated) {
  if (hs_.size() + fragment.size() > kMaxPostHandshakeMessage) {
    return Fail(Failure(kAlertUnexpectedMessage, "post-handshake message too long"));
  }
  hs_.insert(hs_.end(), fragment.begin(), fragment.end());
  size_t at = 0;
  while (hs_.size() - at >= kHandshakeHeader) {
    const uint8_t* m = hs_.data() + at;
    const size_t len = size_t{m[1]} << 16 | size_t{m[2]} << 8 | m[3];
    if (kHandshakeHeader + len > kMaxPostHandshakeMessage) {
      return Fail(Failure(kAlertUnexpectedMessage, "post-handshake message too long"));
    }
    if (hs_.size() - at < kHandshakeHeader + len) break;
    if (*updated) return Fail(Failure(kAlertUnexpectedMessage, "key update not at a record boundary"));
    switch (m[0]) {
      case kNewSessionTicket:
        // Tickets after this stream took over are not kept (the library has the earlier ones).
        if (!client_) return Fail(Failure(kAlertUnexpectedMessage, "unexpected session ticket"));
        break;
      case kKeyUpdate:
        if (len != 1) return Fail(Failure(kAlertDecodeError, "malformed key update"));
        if (m[4] > 1) return Fail(Failure(kAlertIllegalParameter, "malformed key update"));
        if (auto st = key_.Update(); !st) return Fail(Failure(kAlertUnexpectedMessage, "key update failed"));
        if (m[4] == 1) update_requested_ = true;
        *updated = true;
        break;
      default:
        return Fail(Failure(kAlertUnexpectedMessage, "unexpected post-handshake message"));
    }
    at += kHandshakeHeader + len;
  }
  hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(at));
  if (hs_.empty()) std::vector<uint8_t>().swap(hs_);
  return Ok();
}

}  // namespace orvane::component::tls::record
