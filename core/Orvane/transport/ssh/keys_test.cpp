// Keys made by ssh-keygen (the oracle) in every form the client reads: each private key parses,
// matches its authorized-keys line and signs what its public key verifies; encrypted keys need
// their passphrase (which exercises bcrypt-pbkdf against OpenSSH's); broken key files fail
// cleanly.
#include "transport/ssh/keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::transport::ssh {
namespace {

std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ssh-keygen";
    char tmpl[] = "/tmp/ssh-keys-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Makes a key with ssh-keygen; returns its file.
  std::filesystem::path Make(const std::string& name, const std::string& args,
                             const std::string& phrase = "") {
    const auto f = dir_ / name;
    const std::string cmd = "ssh-keygen -q " + args + " -N '" + phrase + "' -C c -f " + f.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return f;
  }
  std::filesystem::path dir_;
};

TEST_F(KeysTest, EveryKindParsesMatchesItsPublicKeyAndSigns) {
  struct Case {
    std::string name, args, phrase, alg;
  };
  const std::vector<Case> cases = {
      {"ed25519", "-t ed25519", "", "ssh-ed25519"},
      {"rsa-openssh", "-t rsa -b 2048", "", "rsa-sha2-256"},
      {"rsa-pem", "-t rsa -b 2048 -m PEM", "", "rsa-sha2-256"},
      {"rsa-pkcs8", "-t rsa -b 2048 -m PKCS8", "", "rsa-sha2-256"},
      {"ecdsa256", "-t ecdsa -b 256", "", "ecdsa-sha2-nistp256"},
      {"ecdsa384-pem", "-t ecdsa -b 384 -m PEM", "", "ecdsa-sha2-nistp384"},
      {"ecdsa521", "-t ecdsa -b 521", "", "ecdsa-sha2-nistp521"},
      {"ed25519-enc", "-t ed25519 -a 4", "pass phrase", "ssh-ed25519"},
      {"ed25519-enc16", "-t ed25519", "x", "ssh-ed25519"},
      {"rsa-enc", "-t rsa -b 2048 -a 2", "secret", "rsa-sha2-256"},
      {"ecdsa-enc-pem", "-t ecdsa -b 256 -m PEM", "secret", "ecdsa-sha2-nistp256"},
      {"rsa-enc-pkcs8", "-t rsa -b 2048 -m PKCS8", "secret", "rsa-sha2-256"},
  };
  const std::vector<uint8_t> data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = Make(c.name, c.args, c.phrase);
    auto k = ParsePrivateKey(Read(f), c.phrase);
    ASSERT_TRUE(k) << k.error().Text();
    auto pub = ParseAuthorizedKey(Read(f.string() + ".pub"));
    ASSERT_TRUE(pub) << pub.error().Text();
    EXPECT_EQ(k->Public().blob, pub->blob);
    EXPECT_EQ(k->Algorithm(), c.alg);
    auto sig = k->Sign(data);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(VerifySignature(*pub, c.alg, data, *sig));
    auto other = data;
    other[0] ^= 1;
    EXPECT_FALSE(VerifySignature(*pub, c.alg, other, *sig));
    if (!c.phrase.empty()) {
      auto none = ParsePrivateKey(Read(f), "");
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error(), ErrPassphraseMissing());
      auto wrong = ParsePrivateKey(Read(f), c.phrase + "!");
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error(), ErrWrongPassphrase());
    }
  }
}

TEST_F(KeysTest, BrokenKeysAndLinesFail) {
  const std::string good = Read(Make("k", "-t ed25519"));
  const std::string pub = Read(dir_ / "k.pub");
  // A body cut short, a flipped byte inside the key section, no key at all.
  std::string cut = good;
  cut.erase(cut.find("-----END") - 40, 40);
  std::string flipped = good;
  flipped[100] = flipped[100] == 'A' ? 'B' : 'A';
  for (const std::string& text : {cut, flipped, std::string("hello"), std::string(),
                                  std::string("-----BEGIN FOO PRIVATE KEY-----\nAAAA\n-----END FOO PRIVATE KEY-----\n")}) {
    EXPECT_FALSE(ParsePrivateKey(text, ""));
  }
  const std::string type = pub.substr(0, pub.find(' '));
  EXPECT_TRUE(ParseAuthorizedKey(pub));
  EXPECT_FALSE(ParseAuthorizedKey("ssh-rsa" + pub.substr(type.size())));  // type differs from blob
  EXPECT_FALSE(ParseAuthorizedKey("ssh-ed25519"));
  EXPECT_FALSE(ParseAuthorizedKey("ssh-ed25519 AAAA"));
}

}  // namespace
}  // namespace orvane::transport::ssh
