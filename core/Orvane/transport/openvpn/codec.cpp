/*
 * Turns control packets into wire bytes and back. Encode builds the plain body, puts a 9-byte
 * header in front and lets a ControlCryptor protect the result; DecodeControlPacket reverses this
 * and parses a protected body after Unwrap has checked its tag. The New functions check key
 * lengths once, so the cryptors' const methods can rely on fixed offsets. ControlReplayWindow
 * keeps state between packets and judges the packet id and time that decoding returns.
 */
#include "transport/openvpn/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/bytes/endian.h"
#include "transport/openvpn/hmac.h"

namespace orvane::transport::openvpn {

namespace {

const EVP_MD* Digest(const std::string& name) {
  if (name == "MD5") return EVP_md5();
  if (name == "SHA1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  if (name == "SHA384") return EVP_sha384();
  if (name == "SHA512") return EVP_sha512();
  return nullptr;
}

Bytes HmacOf(const std::string& digest, std::span<const uint8_t> key,
             std::initializer_list<std::span<const uint8_t>> parts) {
  Hmac h(digest, key);
  return h.Sum(parts);
}

// CTR mode XORs a key stream, so the same call encrypts for Wrap and decrypts for Unwrap, and the
// output is as long as the input. The key must have 32 bytes and the IV 16, since only their
// pointers reach OpenSSL.
Bytes Aes256Ctr(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                std::span<const uint8_t> in) {
  Bytes out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  int n = 0;
  if (!in.empty()) EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Wire layout: header, HMAC of h bytes, packet id, time, body. With SHA1 h is 20, so the HMAC
// starts at 9, the id at 29, the time at 33 and the body at 37. The body is authenticated but not
// encrypted.
class TLSAuth final : public ControlCryptor {
 public:
  TLSAuth(std::string digest, Bytes enc, Bytes dec)
      : digest_(std::move(digest)), enc_(std::move(enc)), dec_(std::move(dec)) {}
  Result<Unwrapped> Unwrap(std::span<const uint8_t> raw) const override {
    const size_t h = enc_.size();
    if (raw.size() < 9 + h + 8 + 1) return Fail("tls-auth packet too short");
    // The HMAC takes id and time first, then header, then body, which is not the wire order. Wrap
    // feeds the same order, and the two have to stay alike.
    Bytes mac = HmacOf(digest_, dec_, {raw.subspan(9 + h, 8), raw.subspan(0, 9), raw.subspan(17 + h)});
    // Compares in constant time, so the duration does not tell how many bytes matched.
    if (CRYPTO_memcmp(mac.data(), raw.data() + 9, h) != 0) return Fail("tls-auth authentication failed");
    Unwrapped u;
    std::memcpy(u.header.data(), raw.data(), 9);
    u.packet_id = bytes::LoadBE32(raw.data() + 9 + h);
    u.time = bytes::LoadBE32(raw.data() + 13 + h);
    u.body.assign(raw.begin() + 17 + h, raw.end());
    return u;
  }
  Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t id, uint32_t time,
                     std::span<const uint8_t> body) const override {
    if (header.size() != 9)
      return Fail(Errorf("invalid tls-auth header length %d, expected %d", header.size(), 9));
    Bytes idt;
    bytes::AppendBE32(idt, id);
    bytes::AppendBE32(idt, time);
    Bytes mac = HmacOf(digest_, enc_, {idt, header, body});
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), mac.begin(), mac.end());
    out.insert(out.end(), idt.begin(), idt.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

 private:
  std::string digest_;
  Bytes enc_, dec_;  // HMAC keys, the digest's size
};

// Wire layout: header, packet id, time, 32-byte tag, ciphertext. The first 17 bytes travel in the
// clear but are covered by the tag.
class TLSCrypt : public ControlCryptor {
 public:
  // The 256-byte key has two halves, each with a cipher key at offset 0 and an HMAC key at offset
  // 64. A client sends with the half at 128 and receives with the half at 0; the other role swaps
  // them. The length is checked by the factories, not here.
  TLSCrypt(const Bytes& key, bool client) {
    const size_t send = client ? 128 : 0, recv = client ? 0 : 128;
    enc_cipher_.assign(key.begin() + send, key.begin() + send + 32);
    enc_hmac_.assign(key.begin() + send + 64, key.begin() + send + 96);
    dec_cipher_.assign(key.begin() + recv, key.begin() + recv + 32);
    dec_hmac_.assign(key.begin() + recv + 64, key.begin() + recv + 96);
  }
  Result<Unwrapped> Unwrap(std::span<const uint8_t> raw) const override {
    if (raw.size() < 49) return Fail("tls-crypt packet too short");
    // The tag covers the plaintext, so decryption has to come before the check; plain is handed
    // out after the comparison succeeds.
    Bytes plain = Aes256Ctr(dec_cipher_, raw.subspan(17, 16), raw.subspan(49));
    Bytes tag = HmacOf("SHA256", dec_hmac_, {raw.subspan(0, 17), plain});
    if (CRYPTO_memcmp(tag.data(), raw.data() + 17, 32) != 0) return Fail("tls-crypt authentication failed");
    Unwrapped u;
    std::memcpy(u.header.data(), raw.data(), 9);
    u.packet_id = bytes::LoadBE32(raw.data() + 9);
    u.time = bytes::LoadBE32(raw.data() + 13);
    u.body = std::move(plain);
    return u;
  }
  Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t id, uint32_t time,
                     std::span<const uint8_t> body) const override {
    if (header.size() != 9)
      return Fail(Errorf("invalid tls-crypt header length %d, expected %d", header.size(), 9));
    Bytes out(header.begin(), header.end());
    bytes::AppendBE32(out, id);
    bytes::AppendBE32(out, time);
    // At this point out holds exactly the 17 clear bytes that the tag covers, so nothing else may
    // be appended earlier. Encryption follows because it takes its IV from the tag.
    Bytes tag = HmacOf("SHA256", enc_hmac_, {std::span<const uint8_t>(out), body});
    Bytes enc = Aes256Ctr(enc_cipher_, std::span<const uint8_t>(tag).first(16), body);
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
  }

 private:
  Bytes enc_cipher_, enc_hmac_, dec_cipher_, dec_hmac_;
};

// Fixed to the client role. Wrap does not add the wrapped key to a packet; a sender has to fetch
// it through WrappedClientKey.
class TLSCryptV2 final : public TLSCrypt {
 public:
  TLSCryptV2(const Bytes& key, Bytes wrapped) : TLSCrypt(key, true), wrapped_(std::move(wrapped)) {}
  Bytes WrappedClientKey() const override { return wrapped_; }

 private:
  Bytes wrapped_;
};

}  // namespace

std::string OpcodeName(uint8_t op) {
  switch (op) {
    case 1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case 2: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case 3: return "P_CONTROL_SOFT_RESET_V1";
    case 4: return "P_CONTROL_V1";
    case 5: return "P_ACK_V1";
    case 6: return "P_DATA_V1";
    case 7: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case 8: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case 9: return "P_DATA_V2";
    case 10: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case 11: return "P_CONTROL_WKC_V1";
    default: return "P_UNKNOWN";
  }
}
bool IsControl(uint8_t op) { return (op >= 1 && op <= 5) || op == 7 || op == 8 || op == 10 || op == 11; }
// EncodePlain and DecodeControlPlain both branch on this, so they agree that an ack packet ends
// after its ack fields.
bool HasMessageID(uint8_t op) { return IsControl(op) && op != kAckV1; }

Result<ControlCryptorPtr> NewTLSAuth(const Bytes& key, const std::string& direction,
                                     const std::string& digest) {
  if (key.size() != 256)
    return Fail(Errorf("invalid tls-auth static key length %d, expected %d", key.size(), 256));
  if (direction != "" && direction != "0" && direction != "1")
    return Fail(Errorf("invalid tls-auth key-direction %q, expected '0', '1', or ''", direction));
  const EVP_MD* md = Digest(digest);
  if (!md) return Fail(Errorf("unsupported openvpn auth %q", digest));
  const size_t n = static_cast<size_t>(EVP_MD_get_size(md));
  // The longest digest, SHA512 with 64 bytes, taken at offset 192 ends exactly at 256.
  auto slot = [&](size_t off) { return Bytes(key.begin() + off, key.begin() + off + n); };
  Bytes k0 = slot(64), k1 = slot(192);
  // Direction 1 sends with the key at 192 and receives with the one at 64, direction 0 the
  // reverse, so the two ends need opposite values. Without a direction both ways share the key at
  // 64.
  if (direction == "1") return ControlCryptorPtr(std::make_shared<TLSAuth>(digest, k1, k0));
  if (direction == "0") return ControlCryptorPtr(std::make_shared<TLSAuth>(digest, k0, k1));
  return ControlCryptorPtr(std::make_shared<TLSAuth>(digest, k0, k0));
}

Result<ControlCryptorPtr> NewTLSCrypt(const Bytes& key, bool client) {
  if (key.size() != 256)
    return Fail(Errorf("invalid tls-crypt static key length %d, expected %d", key.size(), 256));
  return ControlCryptorPtr(std::make_shared<TLSCrypt>(key, client));
}

Result<ControlCryptorPtr> NewTLSCryptV2(const Bytes& key, const Bytes& wrapped) {
  if (key.size() != 256)
    return Fail(Errorf("invalid tls-crypt-v2 key material length %d, expected %d", key.size(), 256));
  if (wrapped.empty()) return Fail("missing wrapped tls-crypt-v2 client key");
  return ControlCryptorPtr(std::make_shared<TLSCryptV2>(key, wrapped));
}

// Two acks and a 10-byte payload give 1 + 8 + 8 + 4 + 10 = 31 bytes: count, ack ids, remote
// session id, message id, payload. Without acks the remote session id is left out.
Result<Bytes> EncodePlain(const ControlPacket& p) {
  if (!IsControl(p.opcode)) return Fail(Errorf("opcode %s is not a control opcode", OpcodeName(p.opcode)));
  if (p.acks.size() > kMaxAcks) return Fail(Errorf("too many ack ids: %d", p.acks.size()));
  Bytes b;
  b.reserve(1 + 4 * p.acks.size() + 8 + 4 + p.payload.size());
  b.push_back(static_cast<uint8_t>(p.acks.size()));
  for (uint32_t a : p.acks) bytes::AppendBE32(b, a);
  if (!p.acks.empty()) b.insert(b.end(), p.ack_remote.begin(), p.ack_remote.end());
  if (HasMessageID(p.opcode)) {
    bytes::AppendBE32(b, p.message_id);
    b.insert(b.end(), p.payload.begin(), p.payload.end());
  }
  return b;
}

Result<Bytes> Encode(const ControlPacket& p, const ControlCryptor* c, uint32_t packet_id,
                     uint32_t time) {
  auto body = EncodePlain(p);
  if (!body) return Fail(body.error());
  std::array<uint8_t, 9> header;
  // The opcode takes the upper five bits and the key id the lower three: opcode 4 with key id 1
  // gives 4 * 8 + 1 = 33.
  header[0] = static_cast<uint8_t>(p.opcode << 3 | (p.key_id & 7));
  std::memcpy(header.data() + 1, p.local.data(), 8);
  if (!c) {
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), body->begin(), body->end());
    return out;
  }
  return c->Wrap(header, packet_id, time, *body);
}

// Fills out step by step, so a failure leaves it partly written; DecodeControlPacket then drops
// the whole result.
Status DecodeControlPlain(uint8_t opcode, std::span<const uint8_t> body, ControlPacket& out) {
  if (body.empty()) return Fail("control payload too short");
  const size_t n = body[0];
  if (n > kMaxAcks) return Fail(Errorf("control ack array exceeds %d entries", kMaxAcks));
  // Keeps off from passing body.size(), so the unsigned subtractions below cannot wrap.
  if (body.size() < 1 + 4 * n) return Fail("control ack array truncated");
  size_t off = 1;
  out.acks.clear();
  for (size_t i = 0; i < n; ++i, off += 4) out.acks.push_back(bytes::LoadBE32(body.data() + off));
  out.ack_remote = {};
  if (n > 0) {
    if (body.size() - off < 8) return Fail("control ack remote session truncated");
    std::memcpy(out.ack_remote.data(), body.data() + off, 8);
    off += 8;
  }
  out.message_id = 0;
  out.payload.clear();
  if (HasMessageID(opcode)) {
    if (body.size() - off < 4) return Fail("control message id truncated");
    out.message_id = bytes::LoadBE32(body.data() + off);
    off += 4;
    out.payload.assign(body.begin() + off, body.end());
  } else if (off != body.size()) {
    return Fail("ack packet has trailing payload");
  }
  return Ok();
}

Result<Decoded> DecodeControlPacket(const ControlCryptor* c, std::span<const uint8_t> raw) {
  Decoded d;
  std::array<uint8_t, 9> header;
  // Owns the unwrapped bytes that body points into, so it has to live until parsing is done.
  Bytes body_owned;
  std::span<const uint8_t> body;
  if (!c) {
    if (raw.size() < 10) return Fail("control packet too short");
    std::memcpy(header.data(), raw.data(), 9);
    body = raw.subspan(9);
  } else {
    auto u = c->Unwrap(raw);
    if (!u) return Fail(u.error());
    header = u->header;
    d.packet_id = u->packet_id;
    d.time = u->time;
    body_owned = std::move(u->body);
    body = body_owned;
  }
  const uint8_t op = header[0] >> 3;
  if (!IsControl(op)) return Fail(Errorf("opcode %s is not a control opcode", OpcodeName(op)));
  d.packet.opcode = op;
  d.packet.key_id = header[0] & 7;
  std::memcpy(d.packet.local.data(), header.data() + 1, 8);
  if (auto s = DecodeControlPlain(op, body, d.packet); !s) return Fail(s.error());
  return d;
}

Status ControlReplayWindow::Check(uint32_t packet_id, uint32_t time, std::chrono::nanoseconds now_ns) {
  if (packet_id == 0) return Fail("openvpn control replay: packet id 0");
  int64_t now = now_ns.count();
  if (now == 0 || now == 1) now = 2;  // 0 and 1 are the slot markers
  // A higher time starts an empty window, after which packets with an earlier time are refused
  // whatever their id.
  if (!seen_ || time > time_) {
    slots_.fill(0);
    time_ = time;
    high_ = packet_id;
    seen_ = true;
    slots_[0] = now;
    return Ok();
  }
  if (time < time_) return Fail(Errorf("openvpn control replay: timestamp backtrack %d < %d", time, time_));
  Reap(now);
  if (packet_id > high_) {
    const uint32_t shift = packet_id - high_;
    if (shift >= slots_.size()) {
      slots_.fill(0);
    } else {
      // Copies from the oldest slot down, so no source is overwritten before it is read. With
      // high_ 10 and id 13, shift is 3: the arrival of id 10 moves to slot 3, and slots 1 and 2
      // become 0, so ids 12 and 11 can still arrive.
      for (size_t i = slots_.size(); i-- > shift;) slots_[i] = slots_[i - shift];
      for (size_t i = 0; i < shift; ++i) slots_[i] = 0;
    }
    high_ = packet_id;
    slots_[0] = now;
    return Ok();
  }
  const uint32_t k = high_ - packet_id;
  if (k >= slots_.size()) return Fail(Errorf("openvpn control replay: stale packet id %d", packet_id));
  if (slots_[k] != 0) return Fail(Errorf("openvpn control replay: replayed or expired packet id %d", packet_id));
  slots_[k] = now;
  return Ok();
}

// Walks from the newest id to the oldest and marks everything from the first expired arrival on,
// unseen ids included. If id 11 has expired, id 10 is refused even on its first arrival.
void ControlReplayWindow::Reap(int64_t now) {
  const int64_t expiry = std::chrono::nanoseconds(kExpiry).count();
  bool expiring = false;
  for (auto& s : slots_) {
    // Marks of 1 run through to the last slot, since shifting keeps them at the end and Check does
    // not overwrite them, so the rest is done already.
    if (s == 1) break;
    if (!expiring && s != 0 && s + expiry < now) expiring = true;
    if (expiring) s = 1;
  }
}

}  // namespace orvane::transport::openvpn
