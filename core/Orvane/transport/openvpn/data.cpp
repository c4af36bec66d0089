/*
 * Protects and opens the data packets of one key epoch and handles the comp-lzo framing of their
 * payloads. DataChannel::New turns key material into cipher contexts and, for CBC, HMAC objects;
 * Encrypt then numbers and seals payloads, while Decrypt authenticates a packet before Accept
 * checks its number against the replay window. The send counter and the replay window belong to
 * the object, so new keys need a new channel. The LZO functions keep no state and are applied
 * separately by the caller.
 */
#include "transport/openvpn/data.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::transport::openvpn {

namespace {

// The AES variant follows from the key length, not from the number in the name; a length that fits
// no variant gives null, which New reports as an invalid key size.
const EVP_CIPHER* CipherFor(const std::string& name, size_t key_len) {
  if (name == "CHACHA20-POLY1305") return key_len == 32 ? EVP_chacha20_poly1305() : nullptr;
  const bool gcm = name.ends_with("-GCM");
  switch (key_len) {
    case 16: return gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc();
    case 24: return gcm ? EVP_aes_192_gcm() : EVP_aes_192_cbc();
    case 32: return gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
    default: return nullptr;
  }
}

const EVP_MD* DigestFor(const std::string& name) {
  if (name == "MD5") return EVP_md5();
  if (name == "SHA1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  if (name == "SHA384") return EVP_sha384();
  if (name == "SHA512") return EVP_sha512();
  return nullptr;
}

constexpr uint8_t kPing[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                               0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

}  // namespace

std::span<const uint8_t> PingPayload() { return kPing; }
bool IsPing(std::span<const uint8_t> p) {
  return p.size() == sizeof(kPing) && std::memcmp(p.data(), kPing, sizeof(kPing)) == 0;
}

// The opcode sits in the upper five bits of the first byte and the key id in the lower three. The
// longer header adds a three-byte peer id.
Result<size_t> DataPacketHeaderSize(std::span<const uint8_t> p) {
  if (p.empty()) return Fail("empty openvpn data packet");
  const uint8_t op = p[0] >> 3;
  if (op == kDataV1) return size_t(1);
  if (op == kDataV2) {
    if (p.size() < 4) return Fail("openvpn P_DATA_V2 packet missing peer id");
    return size_t(4);
  }
  return Fail(Errorf("not an openvpn data packet: %s", OpcodeName(op)));
}

Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial& km,
                                                      const std::string& cipher,
                                                      const std::string& auth, uint32_t peer_id,
                                                      uint8_t key_id) {
  std::unique_ptr<DataChannel> d(new DataChannel());
  d->key_id_ = key_id & 7;
  // The header is built once and copied in front of each packet. Only the low 24 bits of the peer
  // id fit: 0x010203 becomes the bytes 01 02 03.
  if (peer_id == kNoPeerID) {
    d->header_ = {static_cast<uint8_t>(kDataV1 << 3 | d->key_id_)};
  } else {
    d->header_ = {static_cast<uint8_t>(kDataV2 << 3 | d->key_id_), static_cast<uint8_t>(peer_id >> 16),
                  static_cast<uint8_t>(peer_id >> 8), static_cast<uint8_t>(peer_id)};
  }
  const bool aead = IsAEADCipher(cipher);
  const bool cbc = cipher == "AES-128-CBC" || cipher == "AES-192-CBC" || cipher == "AES-256-CBC";
  if (!aead && !cbc) {
    return Fail(Errorf("create send cipher: %w", Errorf("unsupported openvpn cipher %q", cipher)));
  }
  d->aead_ = aead;
  d->cipher_ = CipherFor(cipher, km.send_cipher.size());
  // Both directions must resolve to the same cipher, because cipher_ is used for sending and
  // receiving.
  if (!d->cipher_ || CipherFor(cipher, km.recv_cipher.size()) != d->cipher_) {
    return Fail(Errorf("create send cipher: %w", Errorf("invalid key size %d", km.send_cipher.size())));
  }
  d->send_key_ = km.send_cipher;
  d->recv_key_ = km.recv_cipher;
  d->enc_ = EVP_CIPHER_CTX_new();
  d->dec_ = EVP_CIPHER_CTX_new();
  if (aead) {
    if (km.send_hmac.size() < 8 || km.recv_hmac.size() < 8)
      return Fail("openvpn implicit IV keys are too short");
    // The nonce is 12 bytes: the first four are left for the packet id and the other eight are
    // fixed, taken from the start of the HMAC key material.
    std::memcpy(d->send_iv_.data() + 4, km.send_hmac.data(), 8);
    std::memcpy(d->recv_iv_.data() + 4, km.recv_hmac.data(), 8);
    // The cipher has to be set before the nonce length, and the key comes last. The key schedule
    // then stays in the context, so each packet supplies only its nonce.
    EVP_EncryptInit_ex(d->enc_, d->cipher_, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(d->enc_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(d->enc_, nullptr, nullptr, d->send_key_.data(), nullptr);
    EVP_DecryptInit_ex(d->dec_, d->cipher_, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(d->dec_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(d->dec_, nullptr, nullptr, d->recv_key_.data(), nullptr);
  } else {
    const EVP_MD* md = DigestFor(auth);
    if (!md) return Fail(Errorf("unsupported openvpn auth %q", auth));
    d->auth_size_ = static_cast<size_t>(EVP_MD_get_size(md));
    // The key material may be longer than the digest; only its first auth_size_ bytes are used as
    // the HMAC key.
    if (km.send_hmac.size() < d->auth_size_ || km.recv_hmac.size() < d->auth_size_)
      return Fail("openvpn HMAC keys are too short");
    d->send_mac_ = std::make_unique<Hmac>(auth, std::span(km.send_hmac).first(d->auth_size_));
    d->recv_mac_ = std::make_unique<Hmac>(auth, std::span(km.recv_hmac).first(d->auth_size_));
  }
  return d;
}

DataChannel::~DataChannel() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  // Wipes the keys before their memory is released, with a call the compiler will not drop as a
  // dead store.
  OPENSSL_cleanse(send_key_.data(), send_key_.size());
  OPENSSL_cleanse(recv_key_.data(), recv_key_.size());
}

// Two layouts come out of here. AEAD gives header, packet id, 16-byte tag, ciphertext; CBC gives
// header, HMAC, 16-byte IV, ciphertext, with the packet id inside the ciphertext.
Result<Bytes> DataChannel::Encrypt(std::span<const uint8_t> payload) {
  // Refusing here keeps ids from repeating under one key, which for AEAD would repeat a nonce. The
  // first packet carries id 1.
  if (send_id_ >= kPacketIDRekeyThreshold) return Fail("openvpn data packet id reached rekey threshold");
  const uint32_t id = ++send_id_;
  const size_t h = header_.size();
  if (aead_) {
    Bytes out(h + 20 + payload.size());
    std::memcpy(out.data(), header_.data(), h);
    bytes::StoreBE32(out.data() + h, id);
    std::array<uint8_t, 12> nonce = send_iv_;
    bytes::StoreBE32(nonce.data(), id);
    int n = 0;
    // The header and packet id go in as additional data, so they are authenticated though sent in
    // the clear. The tag can be read only after the final call and fills the gap left between id
    // and ciphertext.
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(enc_, nullptr, &n, out.data(), static_cast<int>(h + 4)) != 1 ||
        (!payload.empty() && EVP_EncryptUpdate(enc_, out.data() + h + 20, &n, payload.data(),
                                               static_cast<int>(payload.size())) != 1) ||
        EVP_EncryptFinal_ex(enc_, out.data() + h + 20, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + h + 4) != 1) {
      return Fail("openvpn data channel encryption failed");
    }
    return out;
  }
  const size_t a = auth_size_;
  const size_t plain = 4 + payload.size();
  // Padding is 1 to 16 bytes, each holding the pad length. A 100-byte payload gives plain = 104,
  // pad = 8 and 112 bytes of ciphertext; a 12-byte payload gives plain = 16 and a whole extra
  // block of 16, so the receiver always finds a pad length.
  const size_t pad = 16 - plain % 16;
  Bytes out(h + a + 16 + plain + pad);
  std::memcpy(out.data(), header_.data(), h);
  uint8_t* iv = out.data() + h + a;
  // Random bytes are drawn in bulk, 2048 IVs at a time, instead of calling the generator for each
  // packet.
  if (rand_.empty() || rand_off_ + 16 > rand_.size()) {
    rand_.resize(32768);
    if (RAND_bytes(rand_.data(), static_cast<int>(rand_.size())) != 1)
      return Fail("openvpn: random source failed");
    rand_off_ = 0;
  }
  std::memcpy(iv, rand_.data() + rand_off_, 16);
  rand_off_ += 16;
  uint8_t* ct = iv + 16;
  bytes::StoreBE32(ct, id);
  if (!payload.empty()) std::memcpy(ct + 4, payload.data(), payload.size());
  std::memset(ct + plain, static_cast<int>(pad), pad);
  int n = 0;
  // Encrypts in place. The library's padding is off because the padding is already written, so the
  // output is exactly as long as the input.
  if (EVP_EncryptInit_ex(enc_, cipher_, nullptr, send_key_.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(enc_, 0) != 1 ||
      EVP_EncryptUpdate(enc_, ct, &n, ct, static_cast<int>(plain + pad)) != 1) {
    return Fail("openvpn data channel encryption failed");
  }
  // The HMAC is computed last, over the IV and ciphertext; the header is not covered.
  send_mac_->Sum({std::span<const uint8_t>(iv, 16 + plain + pad)}, out.data() + h);
  return out;
}

// Bit n of window_ stands for the id highest_ - n. Call this only for authenticated packets, or a
// forged id could push the window past genuine ones. After 100 arrives, 103 shifts the window by
// 3; 101 is then accepted once, a second 100 is refused, and 39 is refused as 64 behind.
Status DataChannel::Accept(uint32_t id) {
  if (!seen_) {
    seen_ = true;
    highest_ = id;
    window_ = 1;
    return Ok();
  }
  if (id > highest_) {
    const uint32_t d = id - highest_;
    // A shift of 64 or more is undefined for a 64-bit value, so a jump that far starts an empty
    // window holding just the new id.
    window_ = d < 64 ? (window_ << d) | 1 : 1;
    highest_ = id;
    return Ok();
  }
  const uint32_t d = highest_ - id;
  if (d >= 64 || (window_ >> d & 1)) return Fail(Errorf("openvpn replayed data packet id %d", id));
  window_ |= uint64_t(1) << d;
  return Ok();
}

Result<Bytes> DataChannel::Decrypt(std::span<const uint8_t> p) {
  auto hs = DataPacketHeaderSize(p);
  if (!hs) return Fail(hs.error());
  const size_t h = *hs;
  if (aead_) {
    // Packet id and tag take 20 bytes, and at least one byte of ciphertext must follow.
    if (p.size() < h + 21) return Fail("openvpn data packet too short");
    const uint32_t id = bytes::LoadBE32(p.data() + h);
    std::array<uint8_t, 12> nonce = recv_iv_;
    bytes::StoreBE32(nonce.data(), id);
    Bytes out(p.size() - h - 20);
    int n = 0;
    uint8_t tag[16];
    std::memcpy(tag, p.data() + h + 4, 16);
    // The plaintext is already in out before the tag is verified by the final call; on failure it
    // is discarded with out and never reaches the caller.
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_DecryptUpdate(dec_, nullptr, &n, p.data(), static_cast<int>(h + 4)) != 1 ||
        EVP_DecryptUpdate(dec_, out.data(), &n, p.data() + h + 20, static_cast<int>(out.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(dec_, out.data() + n, &n) != 1) {
      return Fail("openvpn data packet authentication failed");
    }
    if (auto s = Accept(id); !s) return Fail(s.error());
    return out;
  }
  const size_t a = auth_size_;
  if (p.size() < h + a + 32) return Fail("openvpn CBC data packet too short");
  uint8_t mac[EVP_MAX_MD_SIZE];
  // The HMAC is verified before anything is decrypted, so altered packets never reach the padding
  // checks. The comparison takes the same time wherever the bytes differ.
  recv_mac_->Sum({p.subspan(h + a)}, mac);
  if (CRYPTO_memcmp(mac, p.data() + h, a) != 0)
    return Fail("openvpn CBC data packet HMAC authentication failed");
  const uint8_t* iv = p.data() + h + a;
  const size_t clen = p.size() - h - a - 16;
  if (clen == 0 || clen % 16 != 0) return Fail("invalid openvpn CBC ciphertext length");
  Bytes out(clen);
  int n = 0;
  if (EVP_DecryptInit_ex(dec_, cipher_, nullptr, recv_key_.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(dec_, 0) != 1 ||
      EVP_DecryptUpdate(dec_, out.data(), &n, iv + 16, static_cast<int>(clen)) != 1) {
    return Fail("openvpn CBC decryption failed");
  }
  // The last byte gives the pad length and every padding byte must repeat it. What remains must
  // still hold the four-byte packet id, which can be checked for replay only now because it was
  // encrypted.
  const uint8_t pad = out.back();
  if (pad == 0 || pad > 16 || pad > out.size()) return Fail("invalid openvpn CBC padding");
  for (size_t i = out.size() - pad; i < out.size(); ++i)
    if (out[i] != pad) return Fail("invalid openvpn CBC padding");
  out.resize(out.size() - pad);
  if (out.size() < 4) return Fail("openvpn CBC plaintext missing packet id");
  if (auto s = Accept(bytes::LoadBE32(out.data())); !s) return Fail(s.error());
  out.erase(out.begin(), out.begin() + 4);
  return out;
}

const Error& ErrLZO() {
  static const Error e = Error::New("lzo decompression failed");
  return e;
}

// Marks the payload as uncompressed; nothing sent through here is compressed.
Bytes LZOFrame(std::span<const uint8_t> ip) {
  Bytes out;
  out.reserve(ip.size() + 1);
  out.push_back(0xFA);
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

// The first byte tells raw data (0xFA) from LZO1X data (0x66). max_out limits only the compressed
// form, since raw data cannot grow.
Result<Bytes> LZOUnframe(std::span<const uint8_t> p, size_t max_out) {
  if (p.empty()) return Fail(ErrLZO());
  if (p[0] == 0xFA) return Bytes(p.begin() + 1, p.end());
  if (p[0] == 0x66) {
    if (p.size() == 1) return Bytes();
    return LZO1XDecompress(p.subspan(1), max_out);
  }
  return Fail(ErrLZO());
}

// LZO1X: literal runs and back-references of four kinds (M1 to M4) told apart by the instruction
// byte; the end is an M4 reference of distance 0. Every read and copy is bounds-checked, and the
// output may not grow past max_out.
Result<Bytes> LZO1XDecompress(std::span<const uint8_t> in, size_t max_out) {
  Bytes out;
  size_t ip = 0;
  const size_t end = in.size();
  size_t t = 0, dist = 0;
  // Relies on ip never passing end, otherwise the unsigned subtraction would wrap.
  auto need = [&](size_t n) { return end - ip >= n; };
  auto literals = [&](size_t n) -> bool {
    if (!need(n) || out.size() + n > max_out) return false;
    out.insert(out.end(), in.begin() + static_cast<long>(ip), in.begin() + static_cast<long>(ip + n));
    ip += n;
    return true;
  };
  // Copies byte by byte because source and destination may overlap: distance 1 and length 5
  // repeats the last byte five times.
  auto copy = [&](size_t d, size_t n) -> bool {
    if (d == 0 || d > out.size() || out.size() + n > max_out) return false;
    size_t from = out.size() - d;
    for (size_t i = 0; i < n; ++i) out.push_back(out[from + i]);
    return true;
  };
  // Each zero byte adds 255 and the first nonzero byte ends the length: with base 15, the bytes 0,
  // 0, 10 give t = 510 + 15 + 10 = 535. Stopping once n exceeds max_out bounds the loop and the
  // sum.
  auto run = [&](size_t base) -> bool {  // t == 0: a long length
    size_t n = 0;
    while (true) {
      if (!need(1)) return false;
      if (in[ip] != 0) break;
      n += 255;
      ++ip;
      if (n > max_out) return false;
    }
    t = n + base + in[ip++];
    return true;
  };
  if (!need(1)) return Fail(ErrLZO());
  enum { kTop, kFirstLiteral, kMatch, kMatchNext } state = kTop;
  // A first byte above 17 encodes an opening literal run of that value minus 17. Runs under four
  // go through kMatchNext, like the short literals after a match.
  if (in[0] > 17) {
    t = in[ip++] - 17u;
    if (t < 4) {
      state = kMatchNext;
    } else {
      if (!literals(t)) return Fail(ErrLZO());
      state = kFirstLiteral;
    }
  }
  while (true) {
    switch (state) {
      case kTop:
        if (!need(1)) return Fail(ErrLZO());
        t = in[ip++];
        if (t >= 16) {
          state = kMatch;
          continue;
        }
        if (t == 0 && !run(15)) return Fail(ErrLZO());
        if (!literals(t + 3)) return Fail(ErrLZO());
        state = kFirstLiteral;
        continue;
      // Directly after a literal run, an instruction below 16 is a three-byte match at a distance
      // of at least 2049; in kMatch the same values mean a two-byte match close by.
      case kFirstLiteral:
        if (!need(1)) return Fail(ErrLZO());
        t = in[ip++];
        if (t >= 16) {
          state = kMatch;
          continue;
        }
        if (!need(1)) return Fail(ErrLZO());
        dist = 1 + 0x0800 + (t >> 2) + (size_t(in[ip++]) << 2);
        if (!copy(dist, 3)) return Fail(ErrLZO());
        break;  // match done
      case kMatchNext:
        if (!literals(t)) return Fail(ErrLZO());
        if (!need(1)) return Fail(ErrLZO());
        t = in[ip++];
        [[fallthrough]];
      case kMatch:
        // For example, 0x64 followed by 2 gives dist = 1 + 1 + 16 = 18 and t = 2, so four bytes
        // are copied.
        if (t >= 64) {
          if (!need(1)) return Fail(ErrLZO());
          dist = 1 + ((t >> 2) & 7) + (size_t(in[ip++]) << 3);
          t = (t >> 5) - 1;
        } else if (t >= 32) {
          t &= 31;
          if (t == 0 && !run(31)) return Fail(ErrLZO());
          if (!need(2)) return Fail(ErrLZO());
          dist = 1 + (in[ip] >> 2) + (size_t(in[ip + 1]) << 6);
          ip += 2;
        } else if (t >= 16) {
          size_t d = (t & 8) << 11;
          t &= 7;
          if (t == 0 && !run(7)) return Fail(ErrLZO());
          if (!need(2)) return Fail(ErrLZO());
          d += (in[ip] >> 2) + (size_t(in[ip + 1]) << 6);
          ip += 2;
          if (d == 0) {  // end of stream
            // The end marker counts only with length code 1 and no input left, so trailing bytes
            // make the whole block invalid.
            if (t != 1 || ip != end) return Fail(ErrLZO());
            return out;
          }
          dist = d + 0x4000;
        } else {
          if (!need(1)) return Fail(ErrLZO());
          dist = 1 + (t >> 2) + (size_t(in[ip++]) << 2);
          if (!copy(dist, 2)) return Fail(ErrLZO());
          break;
        }
        if (!copy(dist, t + 2)) return Fail(ErrLZO());
        break;
    }
    // match done: up to three literals follow the reference.
    if (ip < 2) return Fail(ErrLZO());
    // The low two bits of the byte before the last one read hold the literal count, whichever
    // match form was used: the instruction itself for one-byte distances, the first distance byte
    // for two-byte ones.
    t = in[ip - 2] & 3;
    state = t == 0 ? kTop : kMatchNext;
  }
}

}  // namespace orvane::transport::openvpn
