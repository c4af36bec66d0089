/*
 * Tests the encryption contexts in three ways: sender against recipient, against the HPKE module
 * of python3-cryptography, and against known answers read from a fixture file. Each way runs the
 * same path: SetupBaseS makes the encapsulated key and a sending context, SetupBaseR rebuilds the
 * matching context from that key, and messages are then opened in the order they were sealed. The
 * order of the calls matters throughout, because each successful Seal or Open moves that context's
 * sequence number on by one.
 */
#include "common/crypto/hpke/hpke.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace orvane::crypto::hpke {
namespace {

struct KeyPair {
  Bytes priv, pub;
};
// Draws a fresh X25519 pair and returns it as raw bytes, the form the setup functions take. The
// OpenSSL key is freed here; the returned vectors hold their own copies.
KeyPair NewKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  KeyPair kp{Bytes(32), Bytes(32)};
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, kp.priv.data(), &n);
  // n is both the buffer size going in and the written length coming out, so it is set again
  // before the second call.
  n = 32;
  EVP_PKEY_get_raw_public_key(k, kp.pub.data(), &n);
  EVP_PKEY_free(k);
  return kp;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  char t[3];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof t, "%02x", x);
    s += t;
  }
  return s;
}

// Reads two digits per byte; a single digit left at the end is ignored.
Bytes Unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return b;
}

const Suite kSuites[] = {{kKemX25519Sha256, kKdfHkdfSha256, kAeadAes128Gcm},
                         {kKemX25519Sha256, kKdfHkdfSha256, kAeadAes256Gcm},
                         {kKemX25519Sha256, kKdfHkdfSha256, kAeadChaCha20Poly1305}};

TEST(Hpke, SealedMessagesOpenInOrderAndNothingElseDoes) {
  for (const auto& s : kSuites) {
    SCOPED_TRACE(s.aead);
    auto r = NewKey();
    auto sender = SetupBaseS(s, r.pub, B("info"));
    ASSERT_TRUE(sender);
    // c1 is sealed at sequence 0 and c2 at sequence 1.
    auto c1 = sender->ctx.Seal(B("aad1"), B("first"));
    auto c2 = sender->ctx.Seal(B("aad2"), B("second"));
    ASSERT_TRUE(c1 && c2);
    EXPECT_NE(*c1, *c2);
    auto recv = SetupBaseR(s, sender->enc, r.priv, B("info"));
    ASSERT_TRUE(recv);
    EXPECT_FALSE(recv->Open(B("aad2"), *c1));  // wrong additional data
    // This succeeds only because the failed Open above gave its sequence number back; otherwise
    // the recipient would already be at 1 while c1 was sealed at 0.
    EXPECT_EQ(*recv->Open(B("aad1"), *c1), B("first"));
    EXPECT_EQ(*recv->Open(B("aad2"), *c2), B("second"));
    EXPECT_EQ(sender->ctx.Export(B("ctx"), 48), recv->Export(B("ctx"), 48));
    // Another info, another key.
    auto other = SetupBaseR(s, sender->enc, r.priv, B("other"));
    // The setup itself cannot notice a different info: it only changes the derived keys, so the
    // mismatch first shows when a message is opened.
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->Open(B("aad1"), *c1));
    // A fixed ephemeral key gives the same encapsulation every time.
    Bytes eph(32, 0x42);
    auto a = SetupBaseS(s, r.pub, B("info"), eph), b = SetupBaseS(s, r.pub, B("info"), eph);
    EXPECT_EQ(a->enc, b->enc);
    // With the same ephemeral key, recipient and info, both contexts have the same key and base
    // nonce, so their first messages are identical as well.
    EXPECT_EQ(*a->ctx.Seal({}, B("x")), *b->ctx.Seal({}, B("x")));
  }
  // 0x0004 is not an AEAD id that Supported accepts, so the setup is refused before any key work.
  EXPECT_FALSE(SetupBaseS({kKemX25519Sha256, kKdfHkdfSha256, 0x0004}, NewKey().pub, {}));
  EXPECT_FALSE(SetupBaseS(kSuites[0], Bytes(32, 0), {}));  // a low-order public key
}

// An independent implementation as the oracle: the HPKE module of python3-cryptography, where the
// installed version has it (single-shot messages with empty additional data).
TEST(Hpke, AgreesWithAnIndependentImplementation) {
  // The shell's exit status tells whether the module can be imported and has Suite. If not, the
  // test is skipped rather than failed.
  if (std::system("python3 -c 'from cryptography.hazmat.primitives import hpke; hpke.Suite' "
                  ">/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no HPKE in the installed python3-cryptography";
  const char* names[] = {"AES_128_GCM", "AES_256_GCM", "CHACHA20_POLY1305"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    auto r = NewKey();
    auto sender = SetupBaseS(kSuites[i], r.pub, B("ech info"));
    ASSERT_TRUE(sender);
    auto ct = sender->ctx.Seal({}, B("from us"));
    ASSERT_TRUE(ct);
    // The script prints two lines of hex: our message as it decrypted it, then its own message
    // encrypted to the same recipient. It takes the encapsulated key and the ciphertext as one run
    // of bytes, which is why the two hex strings are joined without a separator.
    std::string script =
        "from cryptography.hazmat.primitives import hpke\n"
        "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey\n"
        "s = hpke.Suite(hpke.KEM.X25519, hpke.KDF.HKDF_SHA256, hpke.AEAD." + std::string(names[i]) + ")\n"
        "k = X25519PrivateKey.from_private_bytes(bytes.fromhex('" + Hex(r.priv) + "'))\n"
        "print(s.decrypt(bytes.fromhex('" + Hex(sender->enc) + Hex(*ct) + "'), k, b'ech info').hex())\n"
        "print(s.encrypt(b'from them', X25519PublicKey.from_public_bytes(bytes.fromhex('" + Hex(r.pub) + "')), b'ech info').hex())\n";
    // Per process: the suite also runs from another folder at the same time.
    std::string path = testing::TempDir() + "hpke_oracle_" + std::to_string(::getpid()) + ".py";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before python3 reads it.
    std::ofstream(path) << script;
    FILE* p = popen(("python3 " + path).c_str(), "r");
    ASSERT_TRUE(p);
    char line1[512] = {}, line2[512] = {};
    ASSERT_TRUE(fgets(line1, sizeof line1, p));
    ASSERT_TRUE(fgets(line2, sizeof line2, p));
    pclose(p);
    // fgets keeps the newline, so the text is cut there before decoding.
    EXPECT_EQ(Unhex(std::string(line1, strcspn(line1, "\n"))), B("from us"));
    Bytes theirs = Unhex(std::string(line2, strcspn(line2, "\n")));
    ASSERT_GT(theirs.size(), 32u);
    // The first 32 bytes of the script's output are its encapsulated key and the rest is the
    // ciphertext.
    auto recv = SetupBaseR(kSuites[i], std::span(theirs).first(32), r.priv, B("ech info"));
    ASSERT_TRUE(recv);
    auto pt = recv->Open({}, std::span(theirs).subspan(32));
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, B("from them"));
  }
}

// The published known answers: a fixed ephemeral key must give the published encapsulation,
// ciphertexts (also at a later sequence number) and exported secrets, and the recipient must open
// what the sender sealed.
struct Vector {
  Suite suite;
  // skEm is passed to SetupBaseS as the ephemeral private key and pkEm is the encapsulation it
  // must produce; pkRm and skRm are the recipient's pair.
  Bytes info, skEm, pkEm, skRm, pkRm, pt;
  struct SealCase {
    uint64_t seq;
    Bytes aad, ct;
  };
  std::vector<SealCase> seals;
  struct ExportCase {
    Bytes context;
    size_t length;
    Bytes value;
  };
  std::vector<ExportCase> exports;
};

// Reads one record per line, a key word followed by up to three columns. A "suite" line starts a
// new vector and the lines after it fill that vector in. A file that cannot be opened gives an
// empty list, which the size check in the test reports.
std::vector<Vector> LoadVectors() {
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/crypto/hpke_base_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "suite") {
      std::string k, d, a;
      ls >> k >> d >> a;
      out.emplace_back();
      out.back().suite = {static_cast<uint16_t>(std::stoi(k, nullptr, 16)),
                          static_cast<uint16_t>(std::stoi(d, nullptr, 16)),
                          static_cast<uint16_t>(std::stoi(a, nullptr, 16))};
      continue;
    }
    // Lines before the first "suite" have no vector to go into.
    if (out.empty()) continue;
    Vector& v = out.back();
    std::string a, b, c;
    // Columns a line does not have stay empty strings.
    ls >> a >> b >> c;
    if (key == "info") v.info = Unhex(a);
    if (key == "skEm") v.skEm = Unhex(a);
    if (key == "pkEm") v.pkEm = Unhex(a);
    if (key == "skRm") v.skRm = Unhex(a);
    if (key == "pkRm") v.pkRm = Unhex(a);
    if (key == "pt") v.pt = Unhex(a);
    if (key == "seal") v.seals.push_back({std::stoull(a), Unhex(b), Unhex(c)});
    // Columns are split at white space, so an empty context cannot be written as such and "-"
    // stands for it.
    if (key == "export") v.exports.push_back({a == "-" ? Bytes{} : Unhex(a), std::stoul(b), Unhex(c)});
  }
  return out;
}

TEST(Hpke, PublishedKnownAnswers) {
  auto vectors = LoadVectors();
  ASSERT_EQ(vectors.size(), 2u) << "fixture tests/fixtures/crypto/hpke_base_vectors.txt";
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.suite.aead);
    ASSERT_FALSE(v.seals.empty());
    auto sender = SetupBaseS(v.suite, v.pkRm, v.info, v.skEm);
    ASSERT_TRUE(sender);
    EXPECT_EQ(Hex(sender->enc), Hex(v.pkEm));
    auto recv = SetupBaseR(v.suite, sender->enc, v.skRm, v.info);
    ASSERT_TRUE(recv);
    // Follows the sequence number of both contexts. The seals must be listed in ascending order:
    // for 0, 1 and 4, two filler messages are sent before the last.
    uint64_t seq = 0;
    for (const auto& s : v.seals) {
      SCOPED_TRACE(s.seq);
      // Messages in between move both nonce counters along.
      for (; seq < s.seq; ++seq) {
        auto skipped = sender->ctx.Seal({}, v.pt);
        ASSERT_TRUE(skipped);
        ASSERT_TRUE(recv->Open({}, *skipped));
      }
      auto ct = sender->ctx.Seal(s.aad, v.pt);
      ASSERT_TRUE(ct);
      EXPECT_EQ(Hex(*ct), Hex(s.ct));
      // Opens the ciphertext from the fixture, not the one just sealed, so the recipient is
      // checked against the known answer by itself.
      auto pt = recv->Open(s.aad, s.ct);
      ASSERT_TRUE(pt);
      EXPECT_EQ(*pt, v.pt);
      // Counts the message just sealed and opened.
      ++seq;
    }
    for (const auto& e : v.exports) {
      // Exporting does not move the sequence number, so it can follow the seals without affecting
      // the values.
      EXPECT_EQ(Hex(sender->ctx.Export(e.context, e.length)), Hex(e.value));
      EXPECT_EQ(Hex(recv->Export(e.context, e.length)), Hex(e.value));
    }
  }
}

}  // namespace
}  // namespace orvane::crypto::hpke
