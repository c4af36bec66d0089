/*
 * Tests the stream and datagram codecs by running them against each other, and against one chunk
 * sealed by hand. Encode drives a StreamEncoder into a flat byte vector and Decode feeds that
 * vector to a StreamDecoder one exact step at a time, so the tests control every byte between
 * them. The table of families runs the round trips over several ciphers and key lengths; the
 * remaining tests pin down length masking, tampering, short buffers and key errors.
 */
#include "transport/shadowsocks/shadowaead/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvane::transport::shadowsocks::shadowaead {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is 7i + 1, giving 1, 8, 15 and so on. Equal lengths give equal keys, which lets two
// separately built ciphers understand each other.
Bytes Key(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

struct Family {
  const char* name;
  Result<CipherPtr> (*make)(std::span<const uint8_t>);
  // Key length in bytes. It is also the expected salt length, since no entry is below 16.
  size_t key;
};

const Family kFamilies[] = {
    {"gcm128", AESGCM, 16},
    {"gcm192", AESGCM, 24},
    {"gcm256", AESGCM, 32},
    {"ccm128", AESCCM, 16},
    {"ccm192", AESCCM, 24},
    {"ccm256", AESCCM, 32},
    {"chacha20", Chacha20Poly1305, 32},
    {"xchacha20", XChacha20Poly1305, 32},
    {"chacha8", Chacha8Poly1305, 32},
    {"xchacha8", XChacha8Poly1305, 32},
};

// Sender side: the salt, then each payload as one chunk (empty = end signal).
Bytes Encode(StreamEncoder& enc, const Cipher& c, const std::vector<Bytes>& chunks) {
  // Sized to exactly the salt, which Start fills in; the chunks are then appended behind it.
  Bytes wire(c.SaltSize());
  EXPECT_TRUE(enc.Start(wire));
  Bytes buf(kBufSize);
  for (const auto& p : chunks) {
    auto w = enc.SealChunk(p, buf.data());
    EXPECT_TRUE(w) << w.error().Text();
    if (!w) break;
    wire.insert(wire.end(), w->begin(), w->end());
  }
  return wire;
}

// Receiver side: steps through the wire, collecting payloads; stops at the first error.
struct Decoded {
  Bytes data;
  // Payload sizes in order, kept because data alone loses the chunk boundaries.
  std::vector<size_t> chunks;
  Error err;
  size_t consumed = 0;
};

// Stops without an error when fewer bytes remain than the next step needs. With from, a later call
// can carry on with the same decoder.
Decoded Decode(StreamDecoder& dec, const Bytes& wire, size_t from = 0) {
  Decoded out;
  size_t off = from;
  Bytes step;
  while (off + dec.Need() <= wire.size()) {
    // The step is opened in place, so it works on a copy and wire stays unchanged. The copy is
    // reused, so payloads are saved before the next round.
    step.assign(wire.begin() + off, wire.begin() + off + dec.Need());
    // Counted before Step runs, so consumed includes a step that fails. After an end signal this
    // is where the next chunk begins.
    off += step.size();
    auto r = dec.Step(step);
    if (!r) {
      out.err = r.error();
      break;
    }
    if (!r->empty()) {
      out.data.insert(out.data.end(), r->begin(), r->end());
      out.chunks.push_back(r->size());
    }
  }
  out.consumed = off - from;
  return out;
}

TEST(ShadowAead, EveryFamilyRoundTripsChunksAndEndSignal) {
  std::mt19937 rng(7);
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto c = f.make(Key(f.key));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->SaltSize(), f.key < 16 ? 16 : f.key);
    Bytes a(kMaxPayload), b(1);
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    b[0] = 0x42;
    StreamEncoder enc(*c);
    Bytes wire = Encode(enc, **c, {a, b, {}, b});
    // salt + full chunk + 1-byte chunk + end signal + 1-byte chunk
    const size_t t = kTagSize;
    // For gcm128 this is 16 + 16,417 + 2 * 35 + 18 = 16,521 bytes.
    EXPECT_EQ(wire.size(), f.key + (2 + t + a.size() + t) + 2 * (2 + t + 1 + t) + (2 + t));
    StreamDecoder dec(*c);
    auto d = Decode(dec, wire);
    EXPECT_TRUE(Is(d.err, ErrZeroChunk()));
    EXPECT_EQ(d.chunks, (std::vector<size_t>{a.size(), 1}));
    // The direction stays in step after the end signal: the next chunk still opens.
    auto rest = Decode(dec, wire, d.consumed);
    EXPECT_FALSE(rest.err);
    EXPECT_EQ(rest.data, b);
    EXPECT_EQ(d.consumed + rest.consumed, wire.size());
  }
}

TEST(ShadowAead, EmptyChunkIsTheSealedLengthAlone) {
  auto c = AESGCM(Key(16));
  ASSERT_TRUE(c);
  StreamEncoder enc(*c);
  Bytes salt(16), buf(kBufSize);
  ASSERT_TRUE(enc.Start(salt));
  auto w = enc.SealChunk({}, buf.data());
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->size(), 2 + kTagSize);
}

TEST(ShadowAead, LengthTopBitsAreMaskedAndTamperingFails) {
  auto c = Chacha20Poly1305(Key(32));
  ASSERT_TRUE(c);
  // Build a chunk by hand whose length field is 0xC005 (top bits set) with a 5-byte payload.
  Bytes salt(32, 9);
  // Sealing directly with the AEAD allows a length field that SealChunk would not write for five
  // bytes.
  auto aead = (*c)->Encrypter(salt);
  ASSERT_TRUE(aead);
  uint8_t nonce[12] = {};
  Bytes wire = salt;
  Bytes len = {0xC0, 0x05}, sealed(2 + kTagSize);
  (*aead)->Seal(nonce, len, sealed.data());
  wire.insert(wire.end(), sealed.begin(), sealed.end());
  // The second value of the little-endian counter, as the decoder has moved on by one after the
  // length.
  nonce[0] = 1;
  Bytes payload = {'h', 'e', 'l', 'l', 'o'}, sp(5 + kTagSize);
  (*aead)->Seal(nonce, payload, sp.data());
  wire.insert(wire.end(), sp.begin(), sp.end());
  StreamDecoder dec(*c);
  // 0xC005 masked with 0x3FFF is 5. Unmasked, the decoder would ask for 49,157 bytes plus the tag,
  // and Decode would return no data.
  auto d = Decode(dec, wire);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.data, payload);

  // Offset 32 is the first byte of the sealed length, right behind the salt; the last byte belongs
  // to the payload's tag. Each of the decoder's two Open calls is thus made to fail once.
  for (size_t pos : {size_t{32}, wire.size() - 1}) {
    Bytes bad = wire;
    bad[pos] ^= 0x80;
    StreamDecoder dec2(*c);
    auto e = Decode(dec2, bad);
    EXPECT_TRUE(Is(e.err, crypto::aead::ErrOpen())) << pos;
  }
}

TEST(ShadowAead, DatagramPackUnpack) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto c = f.make(Key(f.key));
    ASSERT_TRUE(c);
    const size_t s = (*c)->SaltSize();
    Bytes payload(1000, 0x33);
    Bytes buf(65536);
    auto pkt = Pack(buf, payload, **c);
    ASSERT_TRUE(pkt);
    ASSERT_EQ(pkt->size(), s + payload.size() + kTagSize);
    // A copy, because the in-place Unpack overwrites it with plaintext. The packet in buf stays
    // sealed and supplies fresh below.
    Bytes dgram(pkt->begin(), pkt->end());
    // In place, behind the salt.
    auto out = Unpack(std::span<uint8_t>(dgram).subspan(s), dgram, **c);
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out->begin(), out->end()), payload);
    // Errors, each about this datagram alone.
    Bytes dst(2000);
    // One byte less than a datagram with an empty payload.
    Bytes short_pkt(dgram.begin(), dgram.begin() + s + kTagSize - 1);
    auto e1 = Unpack(dst, short_pkt, **c);
    ASSERT_FALSE(e1);
    EXPECT_EQ(e1.error().Text(), "short packet");
    Bytes no_salt(dgram.begin(), dgram.begin() + s - 1);
    EXPECT_TRUE(Is(Unpack(dst, no_salt, **c).error(), ErrShortPacket()));
    Bytes small(10);
    Bytes fresh(pkt->begin(), pkt->end());
    // The size check comes before the open, so even an intact datagram is refused when 1000 bytes
    // do not fit in 10.
    EXPECT_TRUE(Is(Unpack(small, fresh, **c).error(), ErrShortBuffer()));
    fresh.back() ^= 1;
    EXPECT_TRUE(Is(Unpack(dst, fresh, **c).error(), crypto::aead::ErrOpen()));
    // Holds salt and payload but lacks the 16 bytes for the tag.
    Bytes tiny(s + payload.size());
    EXPECT_TRUE(Is(Pack(tiny, payload, **c).error(), ErrShortBuffer()));
  }
}

TEST(ShadowAead, XChacha8NameSealsWithTwentyRounds) {
  auto a = XChacha8Poly1305(Key(32));
  auto b = XChacha20Poly1305(Key(32));
  ASSERT_TRUE(a && b);
  Bytes buf(200), payload(50, 1);
  // Sealed under one name and opened under the other, which works only if both use the same AEAD
  // and the same key.
  auto pkt = Pack(buf, payload, **a);
  ASSERT_TRUE(pkt);
  Bytes dst(100);
  auto out = Unpack(dst, Bytes(pkt->begin(), pkt->end()), **b);
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->begin(), out->end()), payload);
}

TEST(ShadowAead, ConstructorKeyErrors) {
  for (auto make : {Chacha20Poly1305, XChacha20Poly1305, Chacha8Poly1305, XChacha8Poly1305}) {
    auto r = make(Key(31));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "key size error: need 32 bytes");
  }
  auto r = AESGCM(Key(20));
  ASSERT_FALSE(r);
  // This text comes from the probe in MakeAes, which passes the AEAD maker's error on, and not
  // from KeySizeError.
  EXPECT_EQ(r.error().Text(), "crypto/aes: invalid key size 20");
  EXPECT_FALSE(AESCCM(Key(8)));
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowaead
