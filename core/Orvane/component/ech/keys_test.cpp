#include "component/ech/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "constant/path/path.h"

namespace orvane::component::ech {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Entry(const Bytes& key, const Bytes& config) {
  Bytes b;
  for (const Bytes* part : {&key, &config}) {
    b.push_back(static_cast<uint8_t>(part->size() >> 8));
    b.push_back(static_cast<uint8_t>(part->size()));
    b.insert(b.end(), part->begin(), part->end());
  }
  return b;
}

std::string Pem(const std::string& type, const Bytes& body) {
  std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), body.data(),
                          static_cast<int>(body.size()));
  b64.resize(static_cast<size_t>(n));
  std::string lines;
  for (size_t i = 0; i < b64.size(); i += 64) lines += b64.substr(i, 64) + "\n";
  return "-----BEGIN " + type + "-----\n" + lines + "-----END " + type + "-----\n";
}

const Bytes kKey1(32, 0x11), kConfig1 = {0xfe, 0x0d, 0x00, 0x01, 0x05};
const Bytes kKey2(32, 0x22), kConfig2 = {0xfe, 0x0d, 0x00, 0x01, 0x06};

Bytes TwoEntries() {
  Bytes b = Entry(kKey1, kConfig1), e2 = Entry(kKey2, kConfig2);
  b.insert(b.end(), e2.begin(), e2.end());
  return b;
}

TEST(ECHKeys, UnmarshalReadsEveryEntryAndNamesTheBrokenPart) {
  auto keys = UnmarshalECHKeys(TwoEntries());
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].private_key, kKey1);
  EXPECT_EQ((*keys)[0].config, kConfig1);
  EXPECT_EQ((*keys)[1].private_key, kKey2);
  EXPECT_EQ((*keys)[1].config, kConfig2);
  EXPECT_FALSE((*keys)[0].send_as_retry);

  Bytes one = Entry(kKey1, kConfig1);
  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  } cases[] = {
      {"nothing", {}, "empty ECH keys"},
      {"one length byte", {0x00}, "error parsing private key"},
      {"key cut short", Bytes(one.begin(), one.begin() + 20), "error parsing private key"},
      {"no config", Bytes(one.begin(), one.begin() + 34), "error parsing config"},
      {"config cut short", Bytes(one.begin(), one.end() - 1), "error parsing config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnmarshalECHKeys(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ECHKeys, PemIsOneBlockOfTheRightTypeAndNothingElse) {
  auto ok = ParseECHKeysPEM(Pem("ECH KEYS", TwoEntries()));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);
  // Text before the block is not part of it and is passed over.
  EXPECT_TRUE(ParseECHKeysPEM("keys of the test server\n" + Pem("ECH KEYS", TwoEntries())));

  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"singular type", Pem("ECH KEY", TwoEntries()), "invalid ECH keys pem"},
      {"second block", Pem("ECH KEYS", TwoEntries()) + Pem("ECH KEYS", TwoEntries()),
       "invalid ECH keys pem"},
      {"trailing text", Pem("ECH KEYS", TwoEntries()) + "x", "invalid ECH keys pem"},
      {"no block", "not a pem", "invalid ECH keys pem"},
      {"not base64", "-----BEGIN ECH KEYS-----\n!!!!\n-----END ECH KEYS-----\n", "invalid ECH keys pem"},
      {"empty block", Pem("ECH KEYS", {}), "parse ECH keys: empty ECH keys"},
      {"bad entry", Pem("ECH KEYS", {0x00, 0x05, 0x01}), "parse ECH keys: error parsing private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseECHKeysPEM(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

class LoadECHKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests run as parallel processes: each gets its own home directory.
    dir_ = fs::path(testing::TempDir()) /
           ("ech_keys_home_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths_ = std::make_shared<constant::path::Record>(constant::path::PosixRules(),
                                                      dir_.string(), false,
                                                      std::vector<std::string>{});
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  // Writes the file and moves its modification time on, so a rewrite within the file system's
  // time resolution still counts as a change.
  void Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    bool existed = fs::exists(p);
    auto before = existed ? fs::last_write_time(p) : fs::file_time_type{};
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (existed) fs::last_write_time(p, before + std::chrono::seconds(1));
  }
  fs::path dir_;
  constant::path::RecordPtr paths_;
};

TEST_F(LoadECHKeyTest, InlineTextAndEmptyText) {
  tls::ServerConfig cfg;
  ASSERT_TRUE(LoadECHKey("", cfg, paths_));
  EXPECT_FALSE(cfg.encrypted_client_hello_keys);
  ASSERT_TRUE(LoadECHKey(Pem("ECH KEYS", Entry(kKey1, kConfig1)), cfg, paths_));
  ASSERT_TRUE(cfg.encrypted_client_hello_keys);
  auto keys = cfg.encrypted_client_hello_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].config, kConfig1);
}

TEST_F(LoadECHKeyTest, FileKeysFollowTheFileAndSurviveABrokenRewrite) {
  Write("ech.pem", Pem("ECH KEYS", Entry(kKey1, kConfig1)));
  tls::ServerConfig cfg;
  ASSERT_TRUE(LoadECHKey("ech.pem", cfg, paths_));  // relative: inside the home directory
  ASSERT_TRUE(cfg.encrypted_client_hello_keys);
  ASSERT_EQ(cfg.encrypted_client_hello_keys().size(), 1u);

  Write("ech.pem", Pem("ECH KEYS", TwoEntries()));
  auto keys = cfg.encrypted_client_hello_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].private_key, kKey2);

  Write("ech.pem", "garbage");
  keys = cfg.encrypted_client_hello_keys();
  ASSERT_EQ(keys.size(), 2u);  // the previous keys are still served
  EXPECT_EQ(keys[1].config, kConfig2);

  fs::remove(dir_ / "ech.pem");
  EXPECT_EQ(cfg.encrypted_client_hello_keys().size(), 2u);
}

TEST_F(LoadECHKeyTest, NeitherPemNorAGoodSafeFile) {
  fs::path outside = fs::path(testing::TempDir()) / ("ech_outside_" + std::to_string(::getpid()) + ".pem");
  std::ofstream(outside) << Pem("ECH KEYS", Entry(kKey1, kConfig1));
  Write("broken.pem", Pem("ECH KEY", Entry(kKey1, kConfig1)));
  struct Case {
    const char* name;
    std::string key;
    std::string path_error;  // expected inside the message
  } cases[] = {
      {"outside the safe paths", outside.string(), "path is not subpath of home directory"},
      {"missing file", "missing.pem", "cannot read the file"},
      {"file of the wrong type", "broken.pem", "invalid ECH keys pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::ServerConfig cfg;
    auto r = LoadECHKey(c.key, cfg, paths_);
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    EXPECT_EQ(text.rfind("parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.path_error), std::string::npos) << text;
    EXPECT_FALSE(cfg.encrypted_client_hello_keys);
  }
  fs::remove(outside);
}

}  // namespace
}  // namespace orvane::component::ech
