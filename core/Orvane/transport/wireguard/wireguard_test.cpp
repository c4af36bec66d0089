#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/bytes/endian.h"
#include "transport/wireguard/crypto.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/noise.h"

namespace orvane::transport::wireguard {
namespace {

std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
template <class C>
std::string Hex(const C& c) {
  std::string s;
  char b[3];
  for (uint8_t x : c) {
    snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}
std::vector<uint8_t> Range(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
  return v;
}
Span Str(std::string_view s) { return Span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Known answers (RFC 7693 and an independent BLAKE2s), across block boundaries, keyed and not.
TEST(WireGuardCrypto, Blake2sHmacAndKdfKnownAnswers) {
  EXPECT_EQ(Hex(Hash(Str("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(Hex(Hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  auto r200 = Range(200);
  EXPECT_EQ(Hex(Hash(Span(r200).first(64), Span(r200).subspan(64))),  // split input, 200 bytes
            "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741");
  auto key = Range(32);
  {
    Blake2s h(32, key);
    Key out;
    h.Final(out.data());
    EXPECT_EQ(Hex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  }
  {
    Blake2s h(32, key);
    h.Update(Range(64));  // exactly one block after the key block
    Key out;
    h.Final(out.data());
    EXPECT_EQ(Hex(out), "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4");
  }
  EXPECT_EQ(Hex(Mac(key, Range(65))), "811ff8686d23a435ecbd0bdafcd27b1b");

  Key ck;
  ck.fill(1);
  Key t1, t2, t3;
  Kdf(ck, Str("input"), &t1, &t2, &t3);
  EXPECT_EQ(Hex(t1), "17cdf2d7371de9035d081b63b5d0993c1ce87d38abb21913f3bc825920f88124");
  EXPECT_EQ(Hex(t2), "437f52b1d367f50760b57edc19f21fba061fe48eedb600857a555bb169e767be");
  EXPECT_EQ(Hex(t3), "74c97525c9c2f75b71987b2c664078b3d3d361d21bf460a9de63ac1b9072d624");
  Key only;
  Kdf(ck, Str("input"), &only);
  EXPECT_EQ(only, t1);

  // The protocol's starting chaining key and hash.
  Key c = Hash(Str("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  EXPECT_EQ(Hex(c), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(Hash(c, Str("WireGuard v1 zx2c4 Jason@zx2c4.com"))),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(WireGuardCrypto, X25519KnownAnswerAndLowOrderRefusal) {
  Key scalar, point, out;
  auto s = Unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = Unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  std::copy(s.begin(), s.end(), scalar.begin());
  std::copy(u.begin(), u.end(), point.begin());
  ASSERT_TRUE(DH(out, scalar, point));
  EXPECT_EQ(Hex(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  Key zero{};
  EXPECT_FALSE(DH(out, scalar, zero));
  // Both sides of a random pair agree.
  Key a = NewPrivateKey(), b = NewPrivateKey(), ab, ba;
  ASSERT_TRUE(DH(ab, a, PublicKey(b)));
  ASSERT_TRUE(DH(ba, b, PublicKey(a)));
  EXPECT_EQ(ab, ba);
}

TEST(WireGuardMessages, ReaderTakesOnlyWellSizedMessages) {
  struct Row {
    uint8_t type;
    size_t size;
    bool ok;
  } rows[] = {
      {1, 148, true}, {1, 147, false}, {1, 149, false}, {2, 92, true},  {2, 91, false},
      {3, 64, true},  {3, 65, false},  {4, 32, true},   {4, 31, false}, {4, 1500, true},
      {5, 148, false}, {0, 64, false},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> d(r.size, 0xab);
    d[0] = r.type;
    EXPECT_EQ(ReadMessage(d).has_value(), r.ok) << int(r.type) << "/" << r.size;
  }
  std::vector<uint8_t> t(40, 0);
  t[0] = 4;
  bytes::StoreLE32(&t[4], 0x01020304);
  t[8] = 7;
  t[15] = 1;
  auto v = ReadMessage(t);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->receiver, 0x01020304u);
  EXPECT_EQ(v->counter, (uint64_t(1) << 56) | 7);
}

// The replay window: which counters are taken, in order, from a fresh window.
TEST(WireGuardReplay, WindowTable) {
  ReplayWindow w;
  const uint64_t W = ReplayWindow::kSize;
  struct Step {
    uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true},          {0, false},          {1, true},           {1, false},
      {9, true},          {8, true},           {7, true},           {7, false},
      {W + 9, true},      {9, false},          {8, false},          {6, false},  // 6 is too old
      {10, true},         {W + 9, false},      {W + 8, true},
      {5 * W, true},      {4 * W, true},       {4 * W - 1, false},  {5 * W - 1, true},
      {5 * W - 1, false},
      // A counter whose ring slot held an older one: the slot was cleared when the window moved.
      {5 * W + 2048, true},  {5 * W + 64, true}, {5 * W + 63, false},
      {ReplayWindow::kRejectAfterMessages - 1, true},
      {ReplayWindow::kRejectAfterMessages, false},
      {ReplayWindow::kRejectAfterMessages + 1, false},
  };
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(w.Update(s.counter), s.accepted) << "step " << i << " counter " << s.counter;
    ++i;
  }
  // Check does not record.
  ReplayWindow x;
  EXPECT_TRUE(x.Check(5));
  EXPECT_TRUE(x.Check(5));
  EXPECT_TRUE(x.Update(5));
  EXPECT_FALSE(x.Check(5));
}

struct Pair {
  Identity i = Identity::From(NewPrivateKey());
  Identity r = Identity::From(NewPrivateKey());
  clock::TimePoint now{std::chrono::hours(5)};
  clock::WallTime wall{std::chrono::seconds(1'800'000'000)};
};

TEST(WireGuardHandshake, BothRolesAgreeOnKeysAndTransportRoundTrips) {
  for (bool with_psk : {false, true}) {
    SCOPED_TRACE(with_psk ? "pre-shared key" : "no pre-shared key");
    Pair p;
    Key psk{};
    if (with_psk) RandomBytes(psk.data(), 32);
    Handshake init(&p.i, RemoteStatic::From(p.r.public_key), psk);
    Handshake resp(&p.r, RemoteStatic::From(p.i.public_key), psk);
    auto m1 = init.CreateInitiation(0x11111111, p.wall, p.now);
    ASSERT_TRUE(CheckMac1(p.r, m1));
    EXPECT_FALSE(CheckMac1(p.i, m1));  // mac1 is bound to the responder's key
    EXPECT_EQ(std::vector<uint8_t>(m1.end() - 16, m1.end()), std::vector<uint8_t>(16, 0));
    auto in = Handshake::ConsumeInitiation(p.r, m1);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->remote_static, p.i.public_key);
    EXPECT_EQ(in->timestamp, Tai64n(p.wall));
    EXPECT_EQ(in->remote_index, 0x11111111u);
    auto r = resp.CreateResponse(*in, 0x22222222, p.now);
    ASSERT_TRUE(r);
    ASSERT_TRUE(CheckMac1(p.i, r->first));
    auto kp = init.ConsumeResponse(r->first, p.now);
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->send, r->second.recv);
    EXPECT_EQ(kp->recv, r->second.send);
    EXPECT_EQ(kp->remote_index, 0x22222222u);
    EXPECT_EQ(r->second.remote_index, 0x11111111u);
    EXPECT_FALSE(init.ConsumeResponse(r->first, p.now)) << "a response is taken once";

    // Transport both ways, with padding to 16 and a tampered copy refused.
    std::vector<uint8_t> pkt(37, 0x5a), out(SealedSize(pkt.size()));
    ASSERT_EQ(SealTransport(*kp, pkt, out.data()), 32u + 48u);
    auto v = ReadMessage(out);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->receiver, 0x22222222u);
    EXPECT_EQ(v->counter, 0u);
    std::vector<uint8_t> plain(out.size());
    auto n = OpenTransport(r->second, out, plain.data());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 48u);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 37), pkt);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 37, plain.begin() + 48), std::vector<uint8_t>(11, 0));
    out[20] ^= 1;
    EXPECT_FALSE(OpenTransport(r->second, out, plain.data()));
    std::vector<uint8_t> back(SealedSize(0));
    SealTransport(r->second, {}, back.data());
    EXPECT_EQ(back.size(), 32u);
    EXPECT_EQ(OpenTransport(*kp, back, plain.data()), std::optional<size_t>(0));
  }
}

TEST(WireGuardHandshake, MismatchedKeysFail) {
  Pair p;
  Key psk;
  RandomBytes(psk.data(), 32);
  Identity other = Identity::From(NewPrivateKey());
  // Initiation to someone else: the responder cannot open it.
  Handshake wrong(&p.i, RemoteStatic::From(other.public_key), {});
  auto m = wrong.CreateInitiation(1, p.wall, p.now);
  EXPECT_FALSE(CheckMac1(p.r, m));
  EXPECT_FALSE(Handshake::ConsumeInitiation(p.r, m));
  // Different pre-shared keys: the response does not open.
  Handshake init(&p.i, RemoteStatic::From(p.r.public_key), psk);
  Handshake resp(&p.r, RemoteStatic::From(p.i.public_key), {});
  auto m1 = init.CreateInitiation(1, p.wall, p.now);
  auto in = Handshake::ConsumeInitiation(p.r, m1);
  ASSERT_TRUE(in);
  auto r = resp.CreateResponse(*in, 2, p.now);
  ASSERT_TRUE(r);
  EXPECT_FALSE(init.ConsumeResponse(r->first, p.now));
  // A flipped bit in the encrypted static key.
  auto m2 = init.CreateInitiation(3, p.wall, p.now);
  m2[50] ^= 0x80;
  EXPECT_FALSE(Handshake::ConsumeInitiation(p.r, m2));
}

// A responder under load answers with a cookie reply sealed to the initiation's mac1; the
// initiator's next message carries mac2 = MAC(cookie, message up to mac2) for two minutes.
TEST(WireGuardHandshake, CookieReplyGivesMac2) {
  Pair p;
  Handshake init(&p.i, RemoteStatic::From(p.r.public_key), {});
  auto m1 = init.CreateInitiation(0x33, p.wall, p.now);
  Bytes16 cookie;
  RandomBytes(cookie.data(), 16);
  std::array<uint8_t, kCookieReplySize> reply{};
  reply[0] = kCookieReply;
  bytes::StoreLE32(&reply[4], 0x33);
  RandomBytes(&reply[8], 24);
  XSeal(p.r.cookie_key, &reply[8], cookie, Span(&m1[116], 16), &reply[32]);
  ASSERT_TRUE(ReadMessage(reply));
  auto bad = reply;
  bad[40] ^= 1;
  EXPECT_FALSE(init.ConsumeCookieReply(bad, p.now));
  ASSERT_TRUE(init.ConsumeCookieReply(reply, p.now));
  auto m2 = init.CreateInitiation(0x34, p.wall, p.now + std::chrono::seconds(1));
  auto want = Mac(cookie, Span(m2).first(132));
  EXPECT_EQ(Hex(Span(&m2[132], 16)), Hex(want));
  EXPECT_TRUE(CheckMac1(p.r, m2));
  auto m3 = init.CreateInitiation(0x35, p.wall, p.now + std::chrono::seconds(121));
  EXPECT_EQ(Hex(Span(&m3[132], 16)), std::string(32, '0')) << "the cookie is stale after 120 s";
}

TEST(WireGuardHandshake, Tai64nLayout) {
  auto t = Tai64n(clock::WallTime(std::chrono::seconds(1) + std::chrono::nanoseconds(2)));
  EXPECT_EQ(Hex(t), "400000000000000100000002");
}

}  // namespace
}  // namespace orvane::transport::wireguard
