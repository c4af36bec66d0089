/*
 * Exercises DecryptBytes and VeritySecretKeys from two sides. The AgeCli tests create keys and
 * files with the installed age programs in a directory of their own, and are skipped where those
 * programs are absent. The AgeTest cases need no program: they cover pass-through, identity
 * parsing and the post-quantum path. For that path EncryptHybrid builds an age file from the same
 * primitives the library offers, so an error shared by both directions could cancel out in the
 * round trip; the known-answer test pins the KEM to fixed values for this reason.
 */
#include "component/age/age.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/crypto/bech32/bech32.h"
#include "component/age/primitives.h"

namespace orvane::component::age {
namespace {

namespace fs = std::filesystem;
using prim::AsBytes;
using prim::Bytes;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// ---- fixtures made by Debian's age at run time -----------------------------------------------

class AgeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with dir_ left
    // empty.
    if (access("/usr/bin/age", X_OK) != 0 || access("/usr/bin/age-keygen", X_OK) != 0) {
      GTEST_SKIP() << "age and age-keygen are not installed";
    }
    // Process id plus test name keeps tests that run in parallel processes out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("age-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // An empty dir_ means SetUp skipped before it created anything.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Collects the raw standard output of a shell command by length, so zero bytes in it survive.
  // The command goes to the shell unquoted, so paths in it must not contain spaces.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // EXPECT rather than ASSERT: a function that returns a value cannot use the fatal form.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A new key: its identity file text and its recipient.
  std::pair<std::string, std::string> Keygen(const std::string& name) {
    auto path = dir_ / name;
    Run("age-keygen -o " + path.string() + " 2>/dev/null");
    std::string text = Read(path);
    // The recipient is later placed in the middle of a command line, where a trailing newline
    // would end the command early; hence the trimming below.
    std::string recipient = Run("age-keygen -y " + path.string());
    while (!recipient.empty() && recipient.back() == '\n') recipient.pop_back();
    return {text, recipient};
  }
  std::string Encrypt(const std::string& plain, const std::string& recipient) {
    auto in = dir_ / "plain";
    // The temporary stream closes at the end of this statement, so the file is complete before age
    // reads it. Each call overwrites the same file.
    std::ofstream(in, std::ios::binary) << plain;
    return Run("age -a -r " + recipient + " " + in.string());
  }

  fs::path dir_;
};

TEST_F(AgeCli, DecryptsArmoredFilesFromAge) {
  auto [key_text, recipient] = Keygen("key.txt");
  ASSERT_NE(key_text.find("# created: "), std::string::npos);  // comment lines are skipped
  std::string yaml = "mixed-port: 7890\nproxies: []\n";
  std::string armored = Encrypt(yaml, recipient);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(armored.rfind(kArmorHeader, 0), 0u);

  auto got = DecryptBytes(armored, {"\n" + key_text});  // an empty line first
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, yaml);

  // Several chunks, and an identity list where the matching key comes second.
  auto [other_text, other_recipient] = Keygen("other.txt");
  // 200000 bytes make four 64 KiB chunks, the last one 3392 bytes long. The letters written every
  // 97 bytes make the chunks differ, so a swapped or repeated chunk would show.
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto big_got = DecryptBytes(Encrypt(big, recipient), {other_text, key_text});
  ASSERT_TRUE(big_got) << big_got.error().Text();
  EXPECT_EQ(*big_got, big);

  // A valid key of the right kind that does not fit is no parse error; it ends in the general "no
  // identity matched" text.
  auto wrong = DecryptBytes(armored, {other_text});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "no identity matched any of the recipients");
}

TEST_F(AgeCli, ErrorTexts) {
  auto [key_text, recipient] = Keygen("key.txt");
  std::string armored = Encrypt("a: 1\n", recipient);
  std::string key_line = key_text.substr(key_text.find("AGE-SECRET-KEY-1"));
  key_line = key_line.substr(0, key_line.find('\n'));

  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> ids;
    std::string want;  // an error text, or a prefix of it ending in ": "
  };
  // Past the 34 header characters and the newline, four base64 characters become "AAAA". They
  // decode to three zero bytes in place of "age", so the armor stays well formed and only the age
  // header is wrong.
  std::string bad_header = armored;
  // Corrupt the header: its first base64 line decodes to the intro line.
  bad_header.replace(kArmorHeader.size() + 1, 4, "AAAA");
  // With a plain text this small the header takes up most of the file, so cutting at half lands
  // inside it.
  std::string truncated = armored.substr(0, armored.size() / 2);
  const Case cases[] = {
      {"no texts", armored, {}, "no identities specified"},
      {"empty text", armored, {""}, "no identities found"},
      {"only comments", armored, {"# nothing\n\n"}, "no identities found"},
      {"bad line", armored, {"# c\n" + key_line + "\nAGE-SECRET-KEY-1NOPE\n"}, "error at line 3: "},
      {"not utf-8", armored, {"# \xff\xfe\n" + key_line}, "identities file is not valid UTF-8"},
      {"bad header", bad_header, {key_text}, "failed to read header: "},
      {"truncated armor", truncated, {key_text}, "failed to read header: "},
  };
  for (const auto& c : cases) {
    auto r = DecryptBytes(c.payload, c.ids);
    ASSERT_FALSE(r) << c.name;
    // Texts ending in ": " go on with a detail from a lower layer, so only the prefix is compared.
    // The length test comes first to keep the subtraction from wrapping.
    if (c.want.size() > 2 && c.want.substr(c.want.size() - 2) == ": ") {
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
  auto e = DecryptBytes(bad_header, {key_text});
  EXPECT_FALSE(e.error().Unwrap().empty());  // the header error stays inspectable
}

TEST_F(AgeCli, PlaintextSizeIsBounded) {
  auto [key_text, recipient] = Keygen("key.txt");
  auto in = dir_ / "big";
  // One byte over the limit, 67108865 in all, is the smallest size that has to be refused.
  Run("head -c " + std::to_string(kMaxPlaintextSize + 1) + " /dev/zero > " + in.string());
  std::string armored = Run("age -a -r " + recipient + " " + in.string());
  auto r = DecryptBytes(armored, {key_text});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "plain text larger than 67108864 bytes");
}

// ---- rules that need no age program ----------------------------------------------------------

TEST(AgeTest, NonArmoredPayloadsPassThrough) {
  // Near misses of the armor header: a newline before it, the binary age format, and the header
  // cut to 33 of its 34 characters.
  const std::string cases[] = {
      "mixed-port: 7890\n",
      "",
      "\n" + std::string(kArmorHeader) + "\nAAAA\n" + std::string(kArmorFooter) + "\n",
      "age-encryption.org/v1\n-> X25519 abc\n",
      std::string(kArmorHeader).substr(0, 33),
  };
  for (const auto& p : cases) {
    // The identity text is unusable on purpose: success shows that identities do not matter for a
    // payload that is passed through.
    auto r = DecryptBytes(p, {"not an identity at all"});
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(*r, p);
  }
}

TEST(AgeTest, VeritySecretKeysReportsTheFirstBadText) {
  std::vector<uint8_t> secret(32, 7);
  std::string good = *crypto::bech32::Encode("AGE-SECRET-KEY-", secret);
  EXPECT_TRUE(VeritySecretKeys({good, "# c\n" + good}).IsNil());
  Error e = VeritySecretKeys({good, good + "\nAGE-SECRET-KEY-1QQQQ\n", "also bad"});
  EXPECT_EQ(e.Text().rfind("error at line 2: malformed secret key: ", 0), 0u) << e.Text();
  // Bech32 itself permits all-lower-case strings; a secret key identity must still be upper case.
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(VeritySecretKeys({lower}).IsNil());
}

// ---- post-quantum recipients ------------------------------------------------------------------

// The hybrid KEM's answers for seed[i] = 3i + 1 and randomness r[i] = 5i + 2 (64 bytes: the
// ML-KEM message, then the X25519 ephemeral secret), produced once by an independent
// implementation of the ML-KEM-768 + X25519 combination.
TEST(AgeTest, HybridKemKnownAnswer) {
  Bytes seed(32), rnd(64);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(3 * i + 1);
  // The values wrap at 256: for i = 63, 5 * 63 + 2 = 317 is stored as 61.
  for (int i = 0; i < 64; ++i) rnd[i] = static_cast<uint8_t>(5 * i + 2);
  auto key = prim::HybridKeyFromSeed(seed);
  ASSERT_TRUE(key);
  // 1184 bytes of ML-KEM key followed by 32 bytes of X25519 key, which is why the check below
  // starts at 1184.
  ASSERT_EQ(key->public_key.size(), 1216u);
  EXPECT_EQ(Hex(std::span(key->public_key).subspan(0, 16)), "16597e0305cfd4456ee7628ceca164b9");
  EXPECT_EQ(Hex(std::span(key->public_key).subspan(1184)),
            "db3cb5d96d23e76d5e095f56c7f9d26913fe598e8317a62197fe396ec71d0a5f");
  auto enc = prim::HybridEncapsulate(key->public_key, std::span(rnd).subspan(0, 32),
                                     std::span(rnd).subspan(32));
  ASSERT_TRUE(enc);
  EXPECT_EQ(Hex(std::span(enc->first).subspan(0, 16)), "e1a7e678247ec03c33a0913ba7152a8a");
  // The ML-KEM ciphertext takes the first 1088 bytes; the ephemeral X25519 public key follows.
  EXPECT_EQ(Hex(std::span(enc->first).subspan(1088)),
            "9e0830b2dfc5218f08e8be20e89b1b336f22fde50e321a03a94952cdae158a32");
  EXPECT_EQ(Hex(enc->second), "7a0c97d37242a9caa61f3a0e47e633a445efc0c78c181e3975b6d22c138a7eb6");
  auto dec = prim::HybridDecapsulate(*key, enc->first);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, enc->second);
}

std::string B64(std::span<const uint8_t> b, bool pad) {
  // EVP_EncodeBlock also writes a closing zero byte, hence the + 1. For 16 bytes it returns 24
  // characters, or 22 once the padding is stripped.
  std::string out((b.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(n);
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string Wrap64(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 64) out += s.substr(i, 64) + "\n";
  // A body of exactly 64 characters would otherwise end on a full line, and the reader would take
  // the next header line as part of it.
  if (s.size() % 64 == 0) out += "\n";  // a stanza body ends with a short line
  return out;
}

// A minimal age encryptor for hybrid recipients (Debian's age has no post-quantum keys).
std::string EncryptHybrid(const std::string& plain, const Bytes& public_key) {
  Bytes file_key(16), m(32), eph(32), nonce(16);
  prim::RandomBytes(file_key);
  prim::RandomBytes(m);
  prim::RandomBytes(eph);
  prim::RandomBytes(nonce);
  auto sealed =
      prim::HpkeSeal(public_key, AsBytes("age-encryption.org/mlkem768x25519"), file_key, m, eph);
  EXPECT_TRUE(sealed);
  // The stanza carries the encapsulation as its argument and the sealed file key as its body, both
  // in unpadded base64.
  std::string header = "age-encryption.org/v1\n-> mlkem768x25519 " + B64(sealed->first, false) +
                       "\n" + Wrap64(B64(sealed->second, false)) + "---";
  // The MAC covers the header up to and including "---", but not the space that follows it.
  Bytes mac_key = prim::Hkdf({}, file_key, AsBytes("header"), 32);
  auto mac = prim::HmacSha256(mac_key, AsBytes(header));
  std::string file = header + " " + B64(mac, false) + "\n";
  file.append(nonce.begin(), nonce.end());
  // The nonce salts the payload key, so it is stored ahead of the chunks, where the reader finds
  // it before decrypting.
  Bytes key = prim::Hkdf(nonce, file_key, AsBytes("payload"), 32);
  size_t chunk = 64 * 1024;
  uint64_t counter = 0;
  for (size_t off = 0;; off += chunk, ++counter) {
    size_t n = std::min(chunk, plain.size() - off);
    // Exactly one chunk is last, even for an empty text or one that ends on a chunk boundary.
    // 150004 bytes give 65536, 65536 and 18932, with the flag on the third.
    bool last = off + n >= plain.size();
    uint8_t iv[12] = {};
    // The nonce is an 11-byte big-endian counter and a final-chunk flag. The 64-bit counter fills
    // bytes 3 to 10, so a third and last chunk has iv[10] = 2 and iv[11] = 1.
    for (int i = 0; i < 8; ++i) iv[3 + i] = static_cast<uint8_t>(counter >> (8 * (7 - i)));
    iv[11] = last ? 1 : 0;
    auto ct = prim::Seal(key, std::span(iv, 12), AsBytes(std::string_view(plain).substr(off, n)));
    file.append(ct.begin(), ct.end());
    if (last) break;
  }
  // Unlike the header fields, the armor uses padded base64.
  std::string b64 = B64(AsBytes(file), true);
  std::string armored = std::string(kArmorHeader) + "\n";
  for (size_t i = 0; i < b64.size(); i += 64) armored += b64.substr(i, 64) + "\n";
  return armored + std::string(kArmorFooter) + "\n";
}

TEST(AgeTest, HybridIdentityRoundTrip) {
  Bytes seed(32), other(32);
  prim::RandomBytes(seed);
  prim::RandomBytes(other);
  // The identity string encodes the 32-byte seed itself; both key pairs are derived from it again
  // when it is used.
  std::string identity = *crypto::bech32::Encode("AGE-SECRET-KEY-PQ-", seed);
  std::string other_identity = *crypto::bech32::Encode("AGE-SECRET-KEY-PQ-", other);
  auto key = prim::HybridKeyFromSeed(seed);
  ASSERT_TRUE(key);
  std::string plain(150000, 'p');
  // The distinct ending shows that the short last chunk arrives whole.
  plain += "tail";
  std::string armored = EncryptHybrid(plain, key->public_key);
  auto got = DecryptBytes(armored, {"# pq\n\n" + identity + "\n"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, plain);
  // The stanza type fits this identity, but its file key does not open, which must count as "not
  // for this identity" and not as a malformed stanza.
  auto wrong = DecryptBytes(armored, {other_identity});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "no identity matched any of the recipients");
}

}  // namespace
}  // namespace orvane::component::age
