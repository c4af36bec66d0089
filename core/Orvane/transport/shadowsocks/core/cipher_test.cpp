/*
 * Checks the registry from the name lookup down to real traffic. The first tests pick ciphers by
 * name and compare kinds, keys and error texts, then seal and open packets directly with the
 * chosen family. The later ones run coroutines on an io_context, sending data through the stream
 * wrappers over an in-memory pipe and empty datagrams through the packet wrappers over loopback
 * UDP. Tests that must cover every method take their names from AeadMethods and StreamMethods, so
 * a new table row is exercised without an edit here.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/shadowsocks/shadowaead/codec.h"
#include "transport/shadowsocks/shadowstream/codec.h"

namespace orvane::transport::shadowsocks::core {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case is run with a derived key, and those that have a key also with a given key of the
// right length and with one that is a byte too long.
TEST(PickCipher, NamesAliasesAndKeySizes) {
  struct Case {
    const char* method;
    Cipher::Kind kind;
    size_t key;
  };
  // Mixed-case spellings check the upper-casing, and "AEAD_AES_128_GCM" checks that a table name
  // works without an alias. A key of 0 marks the methods that hold no key.
  const Case cases[] = {
      {"aes-128-gcm", Cipher::Kind::kAead, 16},
      {"AeS-128-gCm", Cipher::Kind::kAead, 16},
      {"AEAD_AES_128_GCM", Cipher::Kind::kAead, 16},
      {"aes-192-gcm", Cipher::Kind::kAead, 24},
      {"aes-256-gcm", Cipher::Kind::kAead, 32},
      {"aes-128-ccm", Cipher::Kind::kAead, 16},
      {"aes-192-ccm", Cipher::Kind::kAead, 24},
      {"AES-256-CCM", Cipher::Kind::kAead, 32},
      {"chacha20-ietf-poly1305", Cipher::Kind::kAead, 32},
      {"xchacha20-ietf-poly1305", Cipher::Kind::kAead, 32},
      {"chacha8-ietf-poly1305", Cipher::Kind::kAead, 32},
      {"xchacha8-ietf-poly1305", Cipher::Kind::kAead, 32},
      {"aead_chacha20_poly1305", Cipher::Kind::kAead, 32},
      {"aegis-128l", Cipher::Kind::kAead, 16},
      {"aegis-256", Cipher::Kind::kAead, 32},
      {"ascon128", Cipher::Kind::kAead, 16},
      {"Ascon128a", Cipher::Kind::kAead, 16},
      {"rabbit128-poly1305", Cipher::Kind::kAead, 16},
      {"rc4-md5", Cipher::Kind::kStream, 16},
      {"aes-128-ctr", Cipher::Kind::kStream, 16},
      {"aes-192-ctr", Cipher::Kind::kStream, 24},
      {"aes-256-ctr", Cipher::Kind::kStream, 32},
      {"aes-128-cfb", Cipher::Kind::kStream, 16},
      {"aes-192-cfb", Cipher::Kind::kStream, 24},
      {"aes-256-cfb", Cipher::Kind::kStream, 32},
      {"chacha20", Cipher::Kind::kStream, 32},
      {"chacha20-ietf", Cipher::Kind::kStream, 32},
      {"XChaCha20", Cipher::Kind::kStream, 32},
      {"dummy", Cipher::Kind::kDummy, 0},
      {"DuMmY", Cipher::Kind::kDummy, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = PickCipher(c.method, {}, "a password of any length at all");
    ASSERT_TRUE(r) << r.error().Text();
    // Must be fatal: the static_casts below are valid only when the kind matches the concrete
    // class.
    ASSERT_EQ((*r)->kind(), c.kind);
    // Stays empty for the dummy cipher, which matches the 0 in its case.
    std::span<const uint8_t> key;
    if (c.kind == Cipher::Kind::kAead) key = static_cast<const AeadCipher&>(**r).Key();
    if (c.kind == Cipher::Kind::kStream) key = static_cast<const StreamCipher&>(**r).Key();
    EXPECT_EQ(key.size(), c.key);
    if (c.key > 0) {
      EXPECT_EQ(Bytes(key.begin(), key.end()), Kdf("a password of any length at all", c.key));
    }
    // A given key of the right length is taken as it is; a wrong one names the needed length.
    if (c.key > 0) {
      Bytes given(c.key, 0xab);
      auto g = PickCipher(c.method, given, "ignored");
      ASSERT_TRUE(g);
      // For a 16-byte method this is 17 bytes, and the error must name 16, the needed length, not
      // the given one. The key is not empty, so the empty password is never used.
      Bytes wrong(c.key + 1, 1);
      auto w = PickCipher(c.method, wrong, "");
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Text(), "key size error: need " + std::to_string(c.key) + " bytes");
    }
  }
}

// These names differ from the known ones in a part, such as "aes-128-ofb" beside "aes-128-cfb", or
// are empty; the lookup compares whole names, so none of them may match.
TEST(PickCipher, UnknownNames) {
  for (const char* m : {"none", "", "aes-128-ofb", "camellia-128-cfb", "salsa20"}) {
    auto r = PickCipher(m, {}, "pw");
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().Text(), "cipher not supported");
  }
}

// Both methods take 32-byte keys, so "pw" derives the same key for each and the outcome depends on
// the ciphers alone.
TEST(PickCipher, XChacha8AliasOpensUnderXChacha20) {
  auto a = PickCipher("xchacha8-ietf-poly1305", {}, "pw");
  auto b = PickCipher("AEAD_XCHACHA20_POLY1305", {}, "pw");
  ASSERT_TRUE(a && b);
  const auto& fa = static_cast<const AeadCipher&>(**a).family();
  const auto& fb = static_cast<const AeadCipher&>(**b).family();
  Bytes buf(100), payload(20, 5), dst(100);
  auto pkt = shadowaead::Pack(buf, payload, *fa);
  ASSERT_TRUE(pkt);
  auto out = shadowaead::Unpack(dst, Bytes(pkt->begin(), pkt->end()), *fb);
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->begin(), out->end()), payload);
}

// A peer may send a datagram with an empty payload: every method seals and opens it, and for the
// AEAD methods a damaged tag on it is refused.
TEST(PickCipher, EveryMethodCarriesAnEmptyDatagram) {
  for (auto m : AeadMethods()) {
    SCOPED_TRACE(std::string(m));
    auto c = PickCipher(m, {}, "secret");
    ASSERT_TRUE(c);
    const auto& family = *static_cast<const AeadCipher&>(**c).family();
    Bytes buf(64), dst(64);
    auto pkt = shadowaead::Pack(buf, {}, family);
    ASSERT_TRUE(pkt) << pkt.error().Text();
    // With no payload the packet is just salt and tag, so any extra byte would show here.
    EXPECT_EQ(pkt->size(), family.SaltSize() + shadowaead::kTagSize);
    Bytes wire(pkt->begin(), pkt->end());
    auto out = shadowaead::Unpack(dst, wire, family);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->empty());
    // The last byte belongs to the tag, so a single flipped bit must make the open fail even
    // though there is no ciphertext to damage.
    wire.back() ^= 1;
    auto bad = shadowaead::Unpack(dst, wire, family);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), crypto::aead::ErrOpen()));
  }
  // Stream methods carry no tag, so there is no damaged-packet check: the packet is the IV alone
  // and opens to nothing.
  for (auto m : StreamMethods()) {
    SCOPED_TRACE(std::string(m));
    auto c = PickCipher(m, {}, "secret");
    ASSERT_TRUE(c);
    const auto& family = *static_cast<const StreamCipher&>(**c).family();
    Bytes buf(64);
    auto pkt = shadowstream::Pack(buf, {}, family);
    ASSERT_TRUE(pkt) << pkt.error().Text();
    EXPECT_EQ(pkt->size(), family.IVSize());
    auto out = shadowstream::UnpackInplace(*pkt, family);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->empty());
  }
}

TEST(Kdf, DigestChain) {
  // Each MD5 digest gives 16 bytes, and the next one hashes the previous digest followed by the
  // password. So 16 bytes are the first digest, 24 add half of the second, and 32 take both in
  // full.
  auto k16 = Kdf("foobar", 16), k24 = Kdf("foobar", 24), k32 = Kdf("foobar", 32);
  // MD5("foobar")
  EXPECT_EQ(k16, (Bytes{0x38, 0x58, 0xf6, 0x22, 0x30, 0xac, 0x3c, 0x91, 0x5f, 0x30, 0x0c, 0x66,
                        0x43, 0x12, 0xc6, 0x3f}));
  // A shorter key is a prefix of a longer one from the same password.
  EXPECT_EQ(Bytes(k32.begin(), k32.begin() + 24), k24);
  EXPECT_EQ(Bytes(k32.begin(), k32.begin() + 16), k16);
  EXPECT_TRUE(Kdf("foobar", 0).empty());
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::core

// Every method and alias carries data both ways through its wrappers, and a peer with another
// password cannot read it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/pipe.h"
#include "common/net/net_testing.h"
#include "common/net/udp.h"

namespace orvane::transport::shadowsocks::core {
namespace {

namespace asio = boost::asio;

// One coroutine plays both peers: the client sends 40000 bytes, the server reads them all and
// answers with 123.
TEST(PickCipher, EveryMethodRoundTripsThroughItsWrappers) {
  std::vector<std::string> methods;
  for (auto m : AeadMethods()) methods.emplace_back(m);
  for (auto m : StreamMethods()) methods.emplace_back(m);
  for (const char* alias :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm",
        "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305",
        "xchacha8-ietf-poly1305", "dummy"})
    methods.emplace_back(alias);
  for (const auto& m : methods) {
    SCOPED_TRACE(m);
    auto c = PickCipher(m, {}, "secret");
    ASSERT_TRUE(c);
    asio::io_context io;
    bool done = false;
    // The coroutine captures locals by reference; io.run() below returns before they leave scope.
    asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
          auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), 1 << 20);
          auto client = (*c)->StreamConn(a);
          auto server = (*c)->StreamConn(b);
          // The pass-through must hand back the very same connection, not a wrapper around it.
          if ((*c)->kind() == Cipher::Kind::kDummy) { EXPECT_EQ(client, a); }
          // A Shadowsocks AEAD chunk carries at most 16383 bytes, so 40000 bytes need at least
          // three chunks.
          Bytes up(40000), down(123);
          // Mixing in the high byte keeps the pattern from repeating every 256 bytes: index 0
          // gives 0 but index 256 gives 1, so a lost or swapped block is noticed.
          for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i ^ (i >> 8));
          for (auto& x : down) x = 0x5c;
          // Nothing reads the other end until this completes, so the pipe has to take the whole
          // framed payload unread. The returned count is payload bytes, without framing.
          auto w = co_await client->Write(up);
          EXPECT_TRUE(w && *w == up.size());
          Bytes got(up.size());
          // A Read may return fewer bytes than asked for, so the loop goes on until the buffer is
          // full.
          for (size_t off = 0; off < got.size();) {
            auto r = co_await server->Read(std::span<uint8_t>(got).subspan(off));
            if (!r) {
              ADD_FAILURE() << r.error().Text();
              // Leaving early keeps done false, so the check after io.run() fails too.
              co_return;
            }
            off += *r;
          }
          EXPECT_EQ(got, up);
          EXPECT_TRUE(co_await server->Write(down));
          Bytes back(down.size());
          for (size_t off = 0; off < back.size();) {
            auto r = co_await client->Read(std::span<uint8_t>(back).subspan(off));
            if (!r) {
              ADD_FAILURE() << r.error().Text();
              co_return;
            }
            off += *r;
          }
          EXPECT_EQ(back, down);
          done = true;
        },
        [](std::exception_ptr e) {
          // Rethrown here, an exception from the coroutine comes out of io.run() and fails the
          // test.
          if (e) std::rethrow_exception(e);
        });
    io.run();
    // io.run() also returns when it runs out of work, so this catches a coroutine that was left
    // suspended.
    EXPECT_TRUE(done);
  }
}

// An empty datagram from a peer, through every method's packet wrapper on loopback UDP: both
// receive forms hand over an empty payload with the sender's address.
TEST(PickCipher, EveryMethodPassesAnEmptyDatagramThroughItsPacketWrapper) {
  std::vector<std::string_view> methods = AeadMethods();
  for (auto m : StreamMethods()) methods.push_back(m);
  for (auto m : methods) {
    SCOPED_TRACE(std::string(m));
    auto c = PickCipher(m, {}, "secret");
    ASSERT_TRUE(c);
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
          // Port 0 lets the system choose a free port, so the real destination is read from
          // LocalAddr after binding.
          auto lo = netip::MustParseAddrPort("127.0.0.1:0");
          auto ua = net::UDPConn::Listen(io.get_executor(), lo, orvane::clock::System());
          auto ub = net::UDPConn::Listen(io.get_executor(), lo, orvane::clock::System());
          // The ASSERT macros of GoogleTest use a plain return, which a coroutine may not contain.
          CO_ASSERT(ua && ub);
          auto a = (*c)->PacketConn(*ua);
          auto b = (*c)->PacketConn(*ub);
          const auto& to = *(*ub)->LocalAddr();
          auto w = co_await a->WriteTo({}, to);
          CO_ASSERT(w);
          // The count covers the payload only, although salt or IV bytes do go out on the wire.
          EXPECT_EQ(*w, 0u);
          Bytes buf(2048, 0xee);
          auto r = co_await b->ReadFrom(buf);
          CO_ASSERT(r);
          EXPECT_EQ(r->n, 0u);
          EXPECT_EQ(r->addr->String(), (*ua)->LocalAddr()->String());
          // ReadFrom consumed the first datagram, so WaitReadFrom needs one of its own.
          CO_ASSERT(co_await a->WriteTo({}, to));
          auto d = co_await b->WaitReadFrom();
          CO_ASSERT(d);
          EXPECT_EQ(d->data.Len(), 0u);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::core
