#include "transport/wireguard/noise.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "common/bytes/endian.h"

namespace orvane::transport::wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr auto kCookieLife = std::chrono::seconds(120);

Span S(std::string_view s) { return Span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The chaining key and hash every handshake starts from.
const std::pair<Key, Key>& InitialState() {
  static const std::pair<Key, Key> st = [] {
    Key ck = Hash(S(kConstruction));
    Key h = Hash(ck, S(kIdentifier));
    return std::pair{ck, h};
  }();
  return st;
}

void MixHash(Key& h, Span data) { h = Hash(h, data); }

void Wipe(Key& k) { std::memset(k.data(), 0, k.size()); }

}  // namespace

namespace {}  // namespace

std::optional<MessageView> ReadMessage(std::span<const uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  return ReadMessageAs(static_cast<MessageType>(d[0]), d);
}

std::optional<MessageView> ReadMessageAs(MessageType t, std::span<const uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  MessageView v{t};
  switch (t) {
    case kInitiation:
      if (d.size() != kInitiationSize) return std::nullopt;
      v.sender = bytes::LoadLE32(d.data() + 4);
      return v;
    case kResponse:
      if (d.size() != kResponseSize) return std::nullopt;
      v.sender = bytes::LoadLE32(d.data() + 4);
      v.receiver = bytes::LoadLE32(d.data() + 8);
      return v;
    case kCookieReply:
      if (d.size() != kCookieReplySize) return std::nullopt;
      v.receiver = bytes::LoadLE32(d.data() + 4);
      return v;
    case kTransport:
      if (d.size() < kTransportMinSize) return std::nullopt;
      v.receiver = bytes::LoadLE32(d.data() + 4);
      v.counter = bytes::LoadLE64(d.data() + 8);
      return v;
    default:
      return std::nullopt;
  }
}

bool ReplayWindow::Check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > last_) return true;
  if (last_ - counter > kSize) return false;
  return !(bits_[(counter >> 6) % kWords] >> (counter & 63) & 1);
}

bool ReplayWindow::Update(uint64_t counter) {
  if (!Check(counter)) return false;
  if (counter > last_) {
    uint64_t cur = last_ >> 6, next = counter >> 6;
    uint64_t diff = std::min<uint64_t>(next - cur, kWords);
    for (uint64_t i = 1; i <= diff; ++i) bits_[(cur + i) % kWords] = 0;
    last_ = counter;
  }
  bits_[(counter >> 6) % kWords] |= uint64_t(1) << (counter & 63);
  return true;
}

std::array<uint8_t, 12> Tai64n(clock::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = (uint64_t(1) << 62) + uint64_t(ns / 1000000000);
  uint32_t nanos = uint32_t(ns % 1000000000);
  std::array<uint8_t, 12> out;
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

Identity Identity::From(const Key& private_key) {
  Identity id;
  id.private_key = private_key;
  id.public_key = PublicKey(private_key);
  id.mac1_key = Hash(S(kLabelMac1), id.public_key);
  id.cookie_key = Hash(S(kLabelCookie), id.public_key);
  return id;
}

RemoteStatic RemoteStatic::From(const Key& public_key) {
  RemoteStatic r;
  r.public_key = public_key;
  r.mac1_key = Hash(S(kLabelMac1), public_key);
  r.cookie_key = Hash(S(kLabelCookie), public_key);
  return r;
}

void Handshake::AddMacs(std::span<uint8_t> msg, const Key& mac1_key, clock::TimePoint now) {
  const size_t n = msg.size();
  Bytes16 mac1 = Mac(mac1_key, msg.first(n - 32));
  std::memcpy(msg.data() + n - 32, mac1.data(), 16);
  last_mac1_ = mac1;
  if (have_cookie_ && now - cookie_time_ < kCookieLife) {
    Bytes16 mac2 = Mac(cookie_, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
}

bool CheckMac1(const Identity& self, std::span<const uint8_t> msg) {
  if (msg.size() < 32) return false;
  Bytes16 mac1 = Mac(self.mac1_key, msg.first(msg.size() - 32));
  return sodium_memcmp(mac1.data(), msg.data() + msg.size() - 32, 16) == 0;
}

std::array<uint8_t, kInitiationSize> Handshake::CreateInitiation(uint32_t local, clock::WallTime now,
                                                                 clock::TimePoint mono, uint32_t type_word) {
  std::array<uint8_t, kInitiationSize> m{};
  bytes::StoreLE32(&m[0], type_word);
  bytes::StoreLE32(&m[4], local);
  auto [ck, h] = InitialState();
  MixHash(h, remote_.public_key);
  e_priv_ = NewPrivateKey();
  e_pub_ = PublicKey(e_priv_);
  std::memcpy(&m[8], e_pub_.data(), 32);
  Kdf(ck, e_pub_, &ck);
  MixHash(h, e_pub_);
  Key k, dh;
  DH(dh, e_priv_, remote_.public_key);
  Kdf(ck, dh, &ck, &k);
  Seal(k, 0, self_->public_key, h, &m[40]);
  MixHash(h, Span(&m[40], 48));
  DH(dh, self_->private_key, remote_.public_key);
  Kdf(ck, dh, &ck, &k);
  auto ts = Tai64n(now);
  Seal(k, 0, ts, h, &m[88]);
  MixHash(h, Span(&m[88], 28));
  ck_ = ck;
  h_ = h;
  pending_index = local;
  Wipe(k);
  Wipe(dh);
  AddMacs(m, remote_.mac1_key, mono);
  return m;
}

std::optional<Keypair> Handshake::ConsumeResponse(std::span<const uint8_t> m, clock::TimePoint now) {
  if (m.size() != kResponseSize || pending_index == 0) return std::nullopt;
  if (bytes::LoadLE32(&m[8]) != pending_index) return std::nullopt;
  Key ck = ck_, h = h_;
  Key e_r;
  std::memcpy(e_r.data(), &m[12], 32);
  Kdf(ck, e_r, &ck);
  MixHash(h, e_r);
  Key dh;
  if (!DH(dh, e_priv_, e_r)) return std::nullopt;
  Kdf(ck, dh, &ck);
  if (!DH(dh, self_->private_key, e_r)) return std::nullopt;
  Kdf(ck, dh, &ck);
  Key t, k;
  Kdf(ck, psk_, &ck, &t, &k);
  MixHash(h, t);
  uint8_t empty[1];
  if (!Open(k, 0, Span(&m[44], 16), h, empty)) return std::nullopt;
  Keypair kp;
  Kdf(ck, {}, &kp.send, &kp.recv);
  kp.local_index = pending_index;
  kp.remote_index = bytes::LoadLE32(&m[4]);
  kp.initiator = true;
  kp.created = now;
  pending_index = 0;
  Wipe(e_priv_);
  Wipe(ck_);
  return kp;
}

std::optional<Handshake::Incoming> Handshake::ConsumeInitiation(const Identity& self,
                                                                std::span<const uint8_t> m) {
  if (m.size() != kInitiationSize) return std::nullopt;
  Incoming in;
  auto [ck, h] = InitialState();
  MixHash(h, self.public_key);
  std::memcpy(in.e_remote.data(), &m[8], 32);
  Kdf(ck, in.e_remote, &ck);
  MixHash(h, in.e_remote);
  Key dh, k;
  if (!DH(dh, self.private_key, in.e_remote)) return std::nullopt;
  Kdf(ck, dh, &ck, &k);
  if (!Open(k, 0, Span(&m[40], 48), h, in.remote_static.data())) return std::nullopt;
  MixHash(h, Span(&m[40], 48));
  if (!DH(dh, self.private_key, in.remote_static)) return std::nullopt;
  Kdf(ck, dh, &ck, &k);
  if (!Open(k, 0, Span(&m[88], 28), h, in.timestamp.data())) return std::nullopt;
  MixHash(h, Span(&m[88], 28));
  in.remote_index = bytes::LoadLE32(&m[4]);
  in.ck = ck;
  in.h = h;
  return in;
}

std::optional<std::pair<std::array<uint8_t, kResponseSize>, Keypair>> Handshake::CreateResponse(
    const Incoming& in, uint32_t local, clock::TimePoint now, uint32_t type_word) {
  std::array<uint8_t, kResponseSize> m{};
  bytes::StoreLE32(&m[0], type_word);
  bytes::StoreLE32(&m[4], local);
  bytes::StoreLE32(&m[8], in.remote_index);
  Key ck = in.ck, h = in.h;
  Key e_priv = NewPrivateKey(), e_pub = PublicKey(e_priv);
  std::memcpy(&m[12], e_pub.data(), 32);
  Kdf(ck, e_pub, &ck);
  MixHash(h, e_pub);
  Key dh;
  if (!DH(dh, e_priv, in.e_remote)) return std::nullopt;
  Kdf(ck, dh, &ck);
  if (!DH(dh, e_priv, remote_.public_key)) return std::nullopt;
  Kdf(ck, dh, &ck);
  Key t, k;
  Kdf(ck, psk_, &ck, &t, &k);
  MixHash(h, t);
  Seal(k, 0, {}, h, &m[44]);
  Keypair kp;
  Kdf(ck, {}, &kp.recv, &kp.send);
  kp.local_index = local;
  kp.remote_index = in.remote_index;
  kp.initiator = false;
  kp.created = now;
  Wipe(e_priv);
  AddMacs(m, remote_.mac1_key, now);
  return std::pair{m, kp};
}

bool Handshake::ConsumeCookieReply(std::span<const uint8_t> m, clock::TimePoint now) {
  if (m.size() != kCookieReplySize) return false;
  Bytes16 cookie;
  if (!XOpen(remote_.cookie_key, &m[8], Span(&m[32], 32), last_mac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookie_time_ = now;
  have_cookie_ = true;
  return true;
}

size_t SealTransport(Keypair& kp, std::span<const uint8_t> packet, uint8_t* out, size_t extra) {
  const size_t padded = (packet.size() + extra + 15) & ~size_t(15);
  const uint64_t counter = kp.send_counter++;
  out[0] = kTransport;
  out[1] = out[2] = out[3] = 0;
  bytes::StoreLE32(out + 4, kp.remote_index);
  bytes::StoreLE64(out + 8, counter);
  uint8_t* body = out + kTransportHeaderSize;
  if (body != packet.data()) std::memmove(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, padded - packet.size());
  Seal(kp.send, counter, Span(body, padded), {}, body);
  return kTransportHeaderSize + padded + 16;
}

std::optional<size_t> OpenTransport(const Keypair& kp, std::span<const uint8_t> m, uint8_t* out) {
  if (m.size() < kTransportMinSize) return std::nullopt;
  const uint64_t counter = bytes::LoadLE64(&m[8]);
  if (!Open(kp.recv, counter, m.subspan(kTransportHeaderSize), {}, out)) return std::nullopt;
  return m.size() - kTransportMinSize;
}

}  // namespace orvane::transport::wireguard
