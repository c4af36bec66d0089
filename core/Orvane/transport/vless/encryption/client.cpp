/*
 * Parses the client's encryption setting, keeps the server keys and runs the handshake that yields
 * a CommonConn. NewClient fills an instance through Init, and Handshake refuses to run before that
 * has succeeded. Handshake builds a relay chain ending in one shared secret, then either attaches
 * a stored ticket and returns without touching the network, or exchanges ephemeral keys and may
 * store a new ticket. The ticket, its key and its expiry are shared by concurrent handshakes under
 * mu_; keys and padding are read without a lock, so Init must finish first.
 */
#include "transport/vless/encryption/client.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <string>

#include "common/crypto/mlkem/mlkem.h"

namespace orvane::transport::vless::encryption {

namespace mlkem = crypto::mlkem;

const Error& ErrUninitialized() {
  static const Error e = Error::New("uninitialized");
  return e;
}

// Each length is capped at what is left of data, so an overlong plan ends in empty pieces. With
// prefix 1,298, lengths 100, 0 and 200, and 1,598 bytes of data, it writes 1,398 bytes, then
// nothing, then 200; an empty piece still waits for its gap.
Task<Status> WritePieces(net::Conn& c, std::span<const uint8_t> data, const PaddingPlan& plan,
                         size_t prefix, clock::Clock& clock) {
  size_t at = 0;
  for (size_t k = 0; k < plan.lens.size(); ++k) {
    size_t n = static_cast<size_t>(plan.lens[k]) + (k == 0 ? prefix : 0);
    n = std::min(n, data.size() - at);
    if (n > 0) {
      auto w = co_await c.Write(data.subspan(at, n));
      if (!w) co_return Fail(w.error());
      at += n;
    }
    if (k < plan.gaps.size() && plan.gaps[k].count() > 0) {
      if (auto st = co_await clock.SleepUntil(clock.Now() + plan.gaps[k]); !st) {
        co_return Fail(st.error());
      }
    }
  }
  // The plan covers every byte; this only guards a plan that was cut short.
  if (at < data.size()) {
    auto w = co_await c.Write(data.subspan(at));
    if (!w) co_return Fail(w.error());
  }
  co_return Ok();
}

ClientInstance::ClientInstance(clock::ClockPtr clock)
    : clock_(clock::Require(std::move(clock), "vless encryption client")) {}

// Everything is parsed into locals and moved into the members at the end, so a failed call leaves
// keys_ empty and Init can be tried again. A non-empty keys_ marks the instance as initialized.
Status ClientInstance::Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xor_mode,
                            uint32_t seconds, std::string_view padding) {
  if (!keys_.empty()) return Fail("already initialized");
  if (keys.empty()) return Fail("empty nfsPKeysBytes");
  std::vector<Key> parsed;
  int relays = 0;
  for (const auto& b : keys) {
    Key k;
    k.bytes = b;
    if (b.size() == kX25519KeySize) {
      k.x25519 = true;
      relays += kX25519RelayBytes;
    } else {
      // The key must be a valid encapsulation key (sizes and coefficients below the modulus).
      if (b.size() != kMlkemEncapsulationKeySize) return Fail("mlkem: invalid encapsulation key");
      // A trial encapsulation: the output is dropped and only its success counts, so a malformed
      // key fails at setup and not during a handshake.
      uint8_t m[32] = {};
      auto probe = mlkem::EncapsulateDeterministic(b, m);
      if (!probe) return Fail(probe.error());
      relays += kMlkemRelayBytes;
    }
    k.hash = KeyHash(b);
    parsed.push_back(std::move(k));
  }
  std::vector<PaddingItem> lens, gaps;
  if (auto st = ParsePadding(padding, lens, gaps); !st) return st;
  keys_ = std::move(parsed);
  // The last hop has no successor, so its 32 hash bytes come off. X25519 followed by ML-KEM gives
  // 64 + 1120 - 32 = 1152, which is 32 + 32 + 1088.
  relays_length_ = relays - 32;
  xor_mode_ = xor_mode;
  seconds_ = seconds;
  padding_lens_ = std::move(lens);
  padding_gaps_ = std::move(gaps);
  return Ok();
}

// The keys are compared because another connection may have stored a newer ticket meanwhile, and
// that one must stay usable.
void ClientInstance::SpendTicket(std::span<const uint8_t> united_key) {
  std::unique_lock lock(mu_);
  if (pfs_key_.size() == 64 && united_key.size() >= 64 &&
      std::memcmp(united_key.data(), pfs_key_.data(), 64) == 0) {
    // Ticket checks ask for Now() < expire_, so an expiry equal to the present already counts as
    // over.
    expire_ = clock_->Now();
  }
}

bool ClientInstance::HasUsableTicket() const {
  std::shared_lock lock(mu_);
  return !pfs_key_.empty() && clock_->Now() < expire_;
}

Task<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(ConnPtr conn) {
  if (keys_.empty()) co_return Fail(ErrUninitialized());
  CommonState st;
  st.use_aes = use_aes_override_ ? *use_aes_override_ : HasHardwareAesGcm();
  const PaddingPlan plan = CreatPadding(padding_lens_, padding_gaps_);
  const size_t t = static_cast<size_t>(relays_length_);

  // The hello start: R, then the relays of every hop.
  std::array<uint8_t, 16> R{};
  if (auto r = RandomBytes(R); !r) co_return Fail(r.error());
  std::vector<uint8_t> hello(16 + t);
  std::memcpy(hello.data(), R.data(), R.size());
  size_t pos = 16;
  crypto::cipher::StreamPtr prev;
  Key32 nfs{};
  // Each pass writes one hop's material at pos, masks it and appends the next hop's key hash,
  // encrypted under the secret just agreed. nfs is overwritten each time, so it ends as the last
  // hop's secret, with pos at 16 + t.
  for (size_t i = 0; i < keys_.size(); ++i) {
    const Key& k = keys_[i];
    size_t len = 0;
    if (k.x25519) {
      auto kp = X25519Generate();
      if (!kp) co_return Fail(kp.error());
      auto secret = X25519Shared(kp->priv, k.bytes);
      if (!secret) co_return Fail(secret.error());
      std::memcpy(hello.data() + pos, kp->pub.data(), 32);
      nfs = *secret;
      len = 32;
    } else {
      auto enc = mlkem::Encapsulate(k.bytes);
      if (!enc) co_return Fail(enc.error());
      std::memcpy(hello.data() + pos, enc->ciphertext.data(), kMlkemCiphertextSize);
      nfs = enc->shared_key;
      len = kMlkemCiphertextSize;
    }
    uint8_t* mat = hello.data() + pos;
    if (xor_mode_ != kNative) {
      auto ctr = NewCTR(k.bytes, R);
      if (!ctr) co_return Fail(ctr.error());
      if (auto s = (*ctr)->XorKeyStream(mat, mat, len); !s) co_return Fail(s.error());
    }
    // prev has spent its first 32 keystream bytes on this hop's hash and continues with the next
    // 32 here. Swapping the two steps would change the wire format.
    if (prev) {
      if (auto s = prev->XorKeyStream(mat, mat, 32); !s) co_return Fail(s.error());
    }
    pos += len;
    if (i + 1 < keys_.size()) {
      auto ctr = NewCTR(nfs, R);
      if (!ctr) co_return Fail(ctr.error());
      uint8_t* h = hello.data() + pos;
      std::memcpy(h, keys_[i + 1].hash.data(), 32);
      if (auto s = (*ctr)->XorKeyStream(h, h, 32); !s) co_return Fail(s.error());
      pos += 32;
      prev = std::move(*ctr);
    }
  }
  auto kx = AEAD::New(R, nfs, st.use_aes);
  if (!kx) co_return Fail(kx.error());

  // Grows hello and seals in place. The resize may move the buffer, so plain must not point into
  // hello, and a returned span is good only until the next call. Calls must follow the wire order,
  // since each seal takes the next counter value.
  auto seal_append = [&](std::span<const uint8_t> plain) -> Result<std::span<const uint8_t>> {
    const size_t at = hello.size();
    hello.resize(at + plain.size() + kTagSize);
    std::memcpy(hello.data() + at, plain.data(), plain.size());
    auto n = (*kx)->Seal(hello.data() + at, nullptr,
                         std::span<const uint8_t>(hello.data() + at, plain.size()));
    if (!n) return Fail(n.error());
    return std::span<const uint8_t>(hello.data() + at, *n);
  };

  if (seconds_ != 0) {
    // The lock covers the check and the copies of ticket and key, which must belong together. It
    // is released before sealing, or at the end of this block, so it is never held across a
    // co_await.
    std::shared_lock lock(mu_);
    if (!pfs_key_.empty() && clock_->Now() < expire_) {
      // 0x0020 is 32: the 16-byte ticket and its 16-byte tag.
      static constexpr uint8_t kTicketLen[2] = {0x00, 0x20};
      const auto ticket = ticket_;
      auto pfs = pfs_key_;
      lock.unlock();
      if (auto s = seal_append(kTicketLen); !s) co_return Fail(s.error());
      auto sealed_ticket = seal_append(ticket);
      if (!sealed_ticket) co_return Fail(sealed_ticket.error());
      st.united_key = std::move(pfs);
      st.united_key.insert(st.united_key.end(), nfs.begin(), nfs.end());
      auto a = AEAD::New(*sealed_ticket, st.united_key, st.use_aes);
      if (!a) co_return Fail(a.error());
      st.aead = std::move(*a);
      st.client = weak_from_this().lock();
      std::shared_ptr<XorConn> x;
      if (xor_mode_ == kRandom) {
        auto ctr = NewCTR(st.united_key, R);
        if (!ctr) co_return Fail(ctr.error());
        // hello travels in front of the first record and must pass unmasked, so its whole size is
        // skipped. The incoming keystream is still null; CommonConn::Read makes it from the 16
        // skipped bytes.
        x = std::make_shared<XorConn>(conn, std::move(*ctr), nullptr, hello.size(), 16);
      }
      st.pre_write = std::move(hello);
      co_return std::make_shared<CommonConn>(x ? x : conn, x, std::move(st));
    }
  }

  // A full handshake with fresh ephemeral keys.
  auto eph = mlkem::GenerateKey();
  if (!eph) co_return Fail(eph.error());
  auto xkp = X25519Generate();
  if (!xkp) co_return Fail(xkp.error());
  std::vector<uint8_t> client_pub = eph->first.encapsulation_key;
  client_pub.insert(client_pub.end(), xkp->pub.begin(), xkp->pub.end());
  OPENSSL_cleanse(eph->second.data(), eph->second.size());

  const size_t p = static_cast<size_t>(plan.total);
  // Each length is that of the sealed message after it.
  const size_t sealed_pub = client_pub.size() + kTagSize;
  const uint8_t pub_len[2] = {static_cast<uint8_t>(sealed_pub >> 8),
                              static_cast<uint8_t>(sealed_pub)};
  // p covers an 18-byte sealed length and p - 18 bytes of sealed padding. With p = 100 the field
  // says 82, and 66 zero bytes plus a tag follow. p must be at least 34 here.
  const uint8_t pad_len[2] = {static_cast<uint8_t>((p - 18) >> 8), static_cast<uint8_t>(p - 18)};
  if (auto s = seal_append(pub_len); !s) co_return Fail(s.error());
  if (auto s = seal_append(client_pub); !s) co_return Fail(s.error());
  if (auto s = seal_append(pad_len); !s) co_return Fail(s.error());
  if (auto s = seal_append(std::vector<uint8_t>(p - 34)); !s) co_return Fail(s.error());
  // 1250 is 18 for the sealed length plus 1232 for the sealed public keys, so the first write
  // carries everything in front of the padding.
  if (auto s = co_await WritePieces(*conn, hello, plan, 16 + t + 1250, *clock_); !s) {
    co_return Fail(s.error());
  }

  std::vector<uint8_t> reply(1136);
  if (auto s = co_await ReadFull(*conn, reply); !s) co_return Fail(s.error());
  // The 1088 + 32 + 16 bytes are opened in place under an explicit nonce, independent of how many
  // messages kx has sealed.
  auto opened = (*kx)->Open(reply.data(), &kMaxNonce, reply);
  if (!opened) co_return Fail(opened.error());
  const std::span<const uint8_t> server_pub(reply.data(), 1120);
  auto mlkem_secret = mlkem::Decapsulate(eph->first.decapsulation_key,
                                         server_pub.first(kMlkemCiphertextSize));
  if (!mlkem_secret) co_return Fail(mlkem_secret.error());
  auto x_secret = X25519Shared(xkp->priv, server_pub.subspan(kMlkemCiphertextSize, 32));
  if (!x_secret) co_return Fail(x_secret.error());

  std::vector<uint8_t> pfs(mlkem_secret->begin(), mlkem_secret->end());
  pfs.insert(pfs.end(), x_secret->begin(), x_secret->end());
  // Both directions share this 96-byte key and differ in the context given to AEAD::New. The 64
  // forward-secret bytes must come first, because SpendTicket compares them.
  st.united_key = pfs;
  st.united_key.insert(st.united_key.end(), nfs.begin(), nfs.end());
  auto send = AEAD::New(client_pub, st.united_key, st.use_aes);
  if (!send) co_return Fail(send.error());
  auto recv = AEAD::New(server_pub, st.united_key, st.use_aes);
  if (!recv) co_return Fail(recv.error());
  st.aead = std::move(*send);
  st.peer_aead = std::move(*recv);

  uint8_t ticket[32];
  if (auto s = co_await ReadFull(*conn, ticket); !s) co_return Fail(s.error());
  if (auto o = st.peer_aead->Open(ticket, nullptr, ticket); !o) co_return Fail(o.error());
  // The first two opened bytes are a big-endian lifetime in seconds: 0x02 0x58 is 600. Zero means
  // that no ticket is stored.
  const uint32_t lifetime = uint32_t{ticket[0]} << 8 | ticket[1];
  if (seconds_ != 0 && lifetime != 0) {
    // The three fields change under one lock, so a concurrent handshake never pairs a ticket with
    // another ticket's key. The last one to store wins.
    std::unique_lock lock(mu_);
    expire_ = clock_->Now() + std::chrono::seconds(lifetime);
    pfs_key_ = pfs;
    std::memcpy(ticket_.data(), ticket, 16);
  }
  uint8_t padding_len[18];
  if (auto s = co_await ReadFull(*conn, padding_len); !s) co_return Fail(s.error());
  if (auto o = st.peer_aead->Open(padding_len, nullptr, padding_len); !o) co_return Fail(o.error());
  // Only the length is read here; CommonConn::Read takes the padding itself before the first
  // record.
  st.peer_padding = size_t{padding_len[0]} << 8 | padding_len[1];

  std::shared_ptr<XorConn> x;
  if (xor_mode_ == kRandom) {
    auto ctr = NewCTR(st.united_key, R);
    if (!ctr) co_return Fail(ctr.error());
    auto peer_ctr = NewCTR(st.united_key, std::span<const uint8_t>(ticket, 16));
    if (!peer_ctr) co_return Fail(peer_ctr.error());
    // hello has already gone straight to conn, so nothing outgoing is skipped. The peer's padding
    // is still to come and passes unmasked.
    x = std::make_shared<XorConn>(conn, std::move(*ctr), std::move(*peer_ctr), 0,
                                  st.peer_padding);
  }
  co_return std::make_shared<CommonConn>(x ? x : conn, x, std::move(st));
}

Result<ClientInstancePtr> NewClient(std::string_view setting, clock::ClockPtr clock) {
  if (setting.empty() || setting == "none") return ClientInstancePtr{};
  auto invalid = [&] {
    return Fail(Errorf("invaild vless encryption value: %s", setting));
  };
  const auto parts = SplitText(setting, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return invalid();
  const auto mode = ParseXorMode(parts[1]);
  if (!mode) return invalid();
  uint32_t seconds = 0;
  if (parts[2] == "0rtt") {
    // Init's seconds only switches tickets on or off; the real lifetime comes from the peer.
    seconds = 1;
  } else if (parts[2] == "1rtt") {
    seconds = 0;
  } else {
    return invalid();
  }
  auto tail = ParseSettingTail(std::span<const std::string_view>(parts).subspan(3),
                               {kX25519KeySize, kMlkemEncapsulationKeySize});
  if (!tail) return invalid();
  auto c = std::make_shared<ClientInstance>(std::move(clock));
  if (auto st = c->Init(tail->keys, *mode, seconds, tail->padding); !st) {
    return Fail(Errorf("failed to use encryption: %w", st.error()));
  }
  return c;
}

}  // namespace orvane::transport::vless::encryption
