#include "component/ca/ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "constant/path/path.h"

namespace orvane::component::ca {
namespace {

namespace fs = std::filesystem;
using constant::path::Record;

// A certificate made in the test: P-256 key, the given common name and DNS name, signed by issuer
// (self-signed when null).
struct TestCert {
  X509Ptr cert;
  PKeyPtr key;
  std::string cert_pem, key_pem;
  std::vector<uint8_t> der;
};

std::string ToPEM(const std::function<int(BIO*)>& write) {
  BIO* b = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(b), 1);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

TestCert MakeCert(const std::string& cn, const TestCert* issuer, bool is_ca = false) {
  TestCert t;
  t.key = AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  t.cert = AdoptX509(X509_new());
  X509* x = t.cert.get();
  X509_set_version(x, 2);
  static long serial = 100;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(
      x, issuer ? X509_get_subject_name(issuer->cert.get()) : X509_get_subject_name(x));
  X509_set_pubkey(x, t.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  const std::string san = "DNS:" + cn;
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE"},
      {NID_subject_alt_name, san.c_str()}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(e, nullptr);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  EXPECT_GT(X509_sign(x, issuer ? issuer->key.get() : t.key.get(), EVP_sha256()), 0);
  t.cert_pem = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, x); });
  t.key_pem = ToPEM([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, t.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  t.der = DER(t.cert);
  return t;
}

std::string Fingerprint(const X509Ptr& c) { return CalculateFingerprint(DER(c)); }

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string Text(const Error& e) { return e ? e.Text() : std::string("<no error>"); }

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << p;
}

// One root, a server certificate under it, and a second independent pair.
class CATest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TestCert(MakeCert("Test Root", nullptr, true));
    leaf_ = new TestCert(MakeCert("leaf.test", root_));
    other_ = new TestCert(MakeCert("other.test", nullptr));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete leaf_;
    delete other_;
  }
  // The TLS settings of an engine that trusts trust_.
  Result<std::shared_ptr<ClientConfig>> EngineTLSConfig() const {
    Option o;
    o.trust = trust_;
    o.TLSConfig = std::make_shared<ClientConfig>();
    o.TLSConfig->clock = clock::System();
    return GetTLSConfig(o);
  }

  TrustStorePtr trust_ = std::make_shared<TrustStore>();

  static Status VerifyLeaf(const CertPoolPtr& pool) {
    return VerifyChain({leaf_->cert}, "leaf.test", pool, Now(orvane::clock::System()));
  }

  static TestCert* root_;
  static TestCert* leaf_;
  static TestCert* other_;
};
TestCert* CATest::root_ = nullptr;
TestCert* CATest::leaf_ = nullptr;
TestCert* CATest::other_ = nullptr;

TEST_F(CATest, AddCertificateForms) {
  std::mt19937 gen(15);
  std::string random_bytes(600, '\0');
  for (auto& c : random_bytes) c = static_cast<char>(gen());
  const std::string broken_block =
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string text;
    std::string want_err;  // "" = added and trusted
  } cases[] = {
      {"PEM", root_->cert_pem, ""},
      {"PEM after a key block", root_->key_pem + root_->cert_pem, ""},
      {"broken certificate block before a good one", broken_block + root_->cert_pem, ""},
      {"DER", Bytes(root_->der), ""},
      {"empty", "", "certificate is empty"},
      {"random bytes", random_bytes, "add certificate failed"},
      {"DER with trailing bytes", Bytes(root_->der) + "x", "add certificate failed"},
      {"only a broken certificate block", broken_block, "add certificate failed"},
      {"only a private key", root_->key_pem, "add certificate failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trust_->Reset();
    auto st = trust_->Add(c.text);
    if (c.want_err.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(VerifyLeaf(trust_->Pool())) << Text(VerifyLeaf(trust_->Pool()).error());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_err);
      auto v = VerifyLeaf(trust_->Pool());
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), "x509: certificate signed by unknown authority");
    }
  }
}

// The engine's outbounds take their TLS settings while a profile is parsed, before the apply that
// sets its certificates: every change must reach settings made before it, both ways.
TEST_F(CATest, SettingsMadeBeforeAChangeFollowIt) {
  auto before = EngineTLSConfig();
  ASSERT_TRUE(before);
  const CertPoolPtr held = (*before)->roots;
  ASSERT_FALSE(VerifyLeaf(held));

  ASSERT_TRUE(trust_->Add(root_->cert_pem));
  EXPECT_TRUE(VerifyLeaf(held));
  EXPECT_EQ(trust_->Pool(), held);

  trust_->Reset();
  auto v = VerifyLeaf(held);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "x509: certificate signed by unknown authority");

  std::vector<std::string> refused;
  trust_->Set({"not a certificate", root_->cert_pem},
              [&](const std::string& text, const Error& e) { refused.push_back(text + ": " + e.Text()); });
  EXPECT_TRUE(VerifyLeaf(held)) << "a refused text keeps the others out";
  EXPECT_EQ(refused, std::vector<std::string>{"not a certificate: add certificate failed"});
  auto after = EngineTLSConfig();
  ASSERT_TRUE(after);
  EXPECT_TRUE(VerifyLeaf((*after)->roots));

  trust_->Set({}, nullptr);
  EXPECT_FALSE(VerifyLeaf(held));
  EXPECT_FALSE(VerifyLeaf((*after)->roots));
}

TEST_F(CATest, FingerprintPinForms) {
  const std::string fp = Fingerprint(leaf_->cert);
  std::string upper_colons;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i) upper_colons += ':';
    upper_colons += static_cast<char>(std::toupper(fp[i]));
    upper_colons += static_cast<char>(std::toupper(fp[i + 1]));
  }
  const std::string browser =
      "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
      "fingerprint, use `client-fingerprint`";
  const std::string length = "fingerprint string length error,need sha256 fingerprint";
  const std::string decode = "fingerprint string decode error: encoding/hex: ";
  struct Case {
    std::string name;
    std::string pin;
    std::string want_err;  // "" = accepted, and it pins the leaf
  } cases[] = {
      {"lower-case hex", fp, ""},
      {"upper-case pairs with colons", upper_colons, ""},
      {"surrounding white space", " \t" + fp + "\n", ""},
      {"browser word", "chrome", browser},
      {"another browser word", "randomized", browser},
      {"browser word in capitals is hex", "CHROME", decode + "invalid byte: U+0048 'H'"},
      {"31 bytes", fp.substr(0, 62), length},
      {"33 bytes", fp + "ab", length},
      {"colons only", ":::", length},
      {"not hex", fp.substr(0, 10) + "g" + fp.substr(11), decode + "invalid byte: U+0067 'g'"},
      {"odd length", fp.substr(1), decode + "odd length hex string"},
      {"odd length with a bad last digit", fp.substr(1, 62) + "x",
       decode + "invalid byte: U+0078 'x'"},
      {"control byte", fp.substr(0, 2) + "\x01" + fp.substr(3), decode + "invalid byte: U+0001"},
      {"non-ASCII byte", "\xc3\xa9" + fp.substr(2), decode + "invalid byte: U+00C3 '\xc3\x83'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewFingerprintVerifier(c.pin, clock::System());
    Option opt;
    opt.trust = trust_;
    opt.Fingerprint = c.pin;
    opt.TLSConfig = std::make_shared<ClientConfig>();
    opt.TLSConfig->clock = clock::System();
    auto cfg = GetTLSConfig(opt);
    if (c.want_err.empty()) {
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_TRUE((*v)({leaf_->cert}, "any.name"));
      auto miss = (*v)({other_->cert}, "other.test");
      ASSERT_FALSE(miss);
      EXPECT_EQ(miss.error().Text(), "certificate fingerprints do not match");
      ASSERT_TRUE(cfg) << cfg.error().Text();
      EXPECT_TRUE((*cfg)->insecure_skip_verify);
      EXPECT_TRUE((*cfg)->verify_connection({leaf_->cert}, "leaf.test"));
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.want_err);
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Text(), c.want_err);
    }
  }
}

// TLS client settings take their roots from the engine's trust pool and nowhere else: made
// without the pool they are refused (never checked quietly against the system's roots alone, which
// would lose the profile's own certificates); the pin and the other-name check work on top of the
// pool's roots, and the built-in bundle is the one source that needs no pool.
TEST_F(CATest, EveryClientSettingTakesTheEnginePool) {
  auto trusting = std::make_shared<TrustStore>();
  ASSERT_TRUE(trusting->Add(root_->cert_pem));
  const std::string pin = CalculateFingerprint(DER(other_->cert));
  const struct Case {
    const char* name;
    TrustStorePtr trust;
    bool zero_trust = false;
    std::string fingerprint, name_verify;
    std::string error;           // "": built
    bool leaf_passes = false;    // the chain of leaf.test, checked as the TLS stream would
    bool other_passes = false;   // the self-signed other.test
  } cases[] = {
      {"no pool", nullptr, false, "", "", "tls: no trust pool given"},
      {"no pool with a pin", nullptr, false, pin, "", "tls: no trust pool given"},
      {"no pool with another name", nullptr, false, "", "leaf.test", "tls: no trust pool given"},
      {"the pool with the profile's root", trusting, false, "", "", "", true, false},
      {"a pool without it", std::make_shared<TrustStore>(), false, "", "", "", false, false},
      {"a pin of the other certificate", trusting, false, pin, "", "", false, true},
      {"a malformed pin", trusting, false, "zz", "", "fingerprint string decode error"},
      {"another name checked on the pool", trusting, false, "", "leaf.test", "", true, false},
      {"the built-in bundle needs no pool", nullptr, true, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Option o;
    o.trust = c.trust;
    o.ZeroTrust = c.zero_trust;
    o.Fingerprint = c.fingerprint;
    o.NameCertVerify = c.name_verify;
    o.TLSConfig = std::make_shared<ClientConfig>();
    o.TLSConfig->clock = clock::System();
    o.TLSConfig->server_name = "leaf.test";
    auto cfg = GetTLSConfig(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_NE(cfg.error().Text().find(c.error), std::string::npos) << cfg.error().Text();
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Text();
    if (c.zero_trust) continue;
    EXPECT_EQ((*cfg)->roots, c.trust->Pool()) << "the pool itself, so later applies reach it";
    // What the TLS stream checks: its own verifier when one is set, else the chain on the roots.
    auto check = [&](const X509Ptr& cert, const std::string& name) {
      if ((*cfg)->verify_connection) return (*cfg)->verify_connection({cert}, name);
      return VerifyChain({cert}, name, (*cfg)->roots, Now(clock::System()));
    };
    EXPECT_EQ(static_cast<bool>(check(leaf_->cert, "leaf.test")), c.leaf_passes);
    EXPECT_EQ(static_cast<bool>(check(other_->cert, "other.test")), c.other_passes);
  }
}

TEST(NewRandomTLSKeyPairTest, KeyTypes) {
  struct Case {
    std::string type;
    int base_id;
    int bits;           // RSA
    std::string curve;  // EC
  } cases[] = {
      {"rsa", EVP_PKEY_RSA, 2048, ""},        {"ed25519", EVP_PKEY_ED25519, 0, ""},
      {"p256", EVP_PKEY_EC, 0, "prime256v1"}, {"p384", EVP_PKEY_EC, 0, "secp384r1"},
      {"", EVP_PKEY_RSA, 2048, ""},           {"dsa", EVP_PKEY_RSA, 2048, ""},
  };
  std::set<std::string> fingerprints;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.empty() ? "<empty>" : c.type);
    auto g = NewRandomTLSKeyPair(c.type);
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_TRUE(g->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(g->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    auto kp = ParseKeyPair(g->cert_pem, g->key_pem);
    ASSERT_TRUE(kp) << kp.error().Text();
    ASSERT_EQ(kp->chain.size(), 1u);
    X509* x = kp->chain[0].get();
    EVP_PKEY* key = kp->key.get();

    EXPECT_EQ(EVP_PKEY_get_base_id(key), c.base_id);
    if (c.bits) {
      EXPECT_EQ(EVP_PKEY_get_bits(key), c.bits);
    }
    if (!c.curve.empty()) {
      char curve[64] = {};
      size_t len = 0;
      ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len), 1);
      EXPECT_EQ(std::string(curve), c.curve);
    }
    // Self-signed, serial 1, no names, no extensions.
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_get_ext_count(x), 0);
    // Two years, centred on now (a day of slack for a slow machine).
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 730);
    EXPECT_EQ(secs, 0);
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(x)), 1);
    EXPECT_LE(std::abs(days + 365), 1) << days;
    // The fingerprint is SHA-256 of the DER bytes, in lower-case hex.
    auto der = DER(kp->chain[0]);
    unsigned char md[32];
    size_t md_len = 0;
    ASSERT_EQ(EVP_Q_digest(nullptr, "SHA256", nullptr, der.data(), der.size(), md, &md_len), 1);
    std::string want;
    for (size_t i = 0; i < md_len; ++i) want += fmt::format("{:02x}", md[i]);
    EXPECT_EQ(g->fingerprint, want);
    EXPECT_TRUE(fingerprints.insert(g->fingerprint).second) << "a key pair came out twice";
  }
}

// A scratch engine home and a safe directory beside it, in the test's own path record.
class PathsTest : public CATest {
 protected:
  void SetUp() override {
    CATest::SetUp();
    char tmpl[] = "/tmp/orvane-ca-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_dir_ = tmpl;
    home_ = root_dir_ / "home";
    safe_ = root_dir_ / "safe";
    out_ = root_dir_ / "outside";
    for (const auto& d : {home_, safe_, out_}) fs::create_directories(d);
    paths_ = std::make_shared<Record>(constant::path::HostRules(), home_.string(), false,
                                      std::vector<std::string>{safe_.string()});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_dir_, ec);
    CATest::TearDown();
  }
  std::string NotSafe(const fs::path& p) const {
    return "path is not subpath of home directory or SAFE_PATHS: " + p.string() +
           " \n allowed paths: [" + home_.string() + " " + safe_.string() + "]";
  }

  fs::path root_dir_, home_, safe_, out_;
  constant::path::RecordPtr paths_;
};

constexpr std::string_view kParseFailed = "parse certificate failed, maybe format error:";
const std::string kNoCertPEM = "tls: failed to find any PEM data in certificate input";

TEST_F(PathsTest, KeyPairLoaderSources) {
  for (const auto& dir : {home_ / "certs", safe_, out_}) {
    WriteFile(dir / "leaf.pem", leaf_->cert_pem);
    WriteFile(dir / "leaf.key", leaf_->key_pem);
  }
  WriteFile(safe_ / "other.pem", other_->cert_pem);
  WriteFile(safe_ / "other.key", other_->key_pem);
  const std::string encrypted_key = ToPEM([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, leaf_->key.get(), EVP_aes_256_cbc(), nullptr, 0,
                                         nullptr, const_cast<char*>("secret"));
  });
  const std::string leaf_fp = Fingerprint(leaf_->cert);
  struct Case {
    std::string name;
    std::string cert, key;
    std::string want_fp;  // leaf fingerprint on success
    size_t want_chain = 1;
    std::string want_err;  // exact text, or the prefix when it ends with "*"
  } cases[] = {
      {"inline PEM", leaf_->cert_pem, leaf_->key_pem, leaf_fp},
      {"inline chain", leaf_->cert_pem + root_->cert_pem, leaf_->key_pem, leaf_fp, 2},
      {"relative paths under home", "certs/leaf.pem", "certs/leaf.key", leaf_fp},
      {"absolute paths under home", (home_ / "certs/leaf.pem").string(),
       (home_ / "certs/leaf.key").string(), leaf_fp},
      {"files in a safe path", (safe_ / "other.pem").string(), (safe_ / "other.key").string(),
       Fingerprint(other_->cert)},
      {"certificate outside", (out_ / "leaf.pem").string(), "certs/leaf.key", "", 0,
       std::string(kParseFailed) + kNoCertPEM + ", or path error: " + NotSafe(out_ / "leaf.pem")},
      {"key outside", "certs/leaf.pem", (out_ / "leaf.key").string(), "", 0,
       std::string(kParseFailed) + kNoCertPEM + ", or path error: " + NotSafe(out_ / "leaf.key")},
      {"both outside: the certificate is named", (out_ / "leaf.pem").string(),
       (out_ / "leaf.key").string(), "", 0,
       std::string(kParseFailed) + kNoCertPEM + ", or path error: " + NotSafe(out_ / "leaf.pem")},
      {"leaving home through ..", "../outside/leaf.pem", "../outside/leaf.key", "", 0,
       std::string(kParseFailed) + kNoCertPEM + ", or path error: " + NotSafe(out_ / "leaf.pem")},
      {"safe path's neighbour", (root_dir_ / "safe2/leaf.pem").string(), "certs/leaf.key", "", 0,
       std::string(kParseFailed) + kNoCertPEM +
           ", or path error: " + NotSafe(root_dir_ / "safe2/leaf.pem")},
      {"missing file under home", "missing.pem", "certs/leaf.key", "", 0,
       std::string(kParseFailed) + kNoCertPEM + ", or path error: open " +
           (home_ / "missing.pem").string() + ": no such file or directory"},
      {"inline key of another certificate", leaf_->cert_pem, other_->key_pem, "", 0,
       std::string(kParseFailed) + "tls: private key does not match public key, or path error: *"},
      {"encrypted inline key", leaf_->cert_pem, encrypted_key, "", 0,
       std::string(kParseFailed) + "tls: failed to parse private key, or path error: *"},
      {"certificate without key", leaf_->cert_pem, "", "", 0,
       std::string(kParseFailed) +
           "tls: failed to find any PEM data in key input, or path error: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = NewTLSKeyPairLoader(c.cert, c.key, paths_);
    if (c.want_err.empty()) {
      ASSERT_TRUE(loader) << loader.error().Text();
      auto kp = (*loader)();
      ASSERT_TRUE(kp) << kp.error().Text();
      ASSERT_EQ(kp->chain.size(), c.want_chain);
      EXPECT_EQ(Fingerprint(kp->chain[0]), c.want_fp);
      EXPECT_EQ(X509_check_private_key(kp->chain[0].get(), kp->key.get()), 1);
    } else {
      ASSERT_FALSE(loader);
      if (c.want_err.ends_with('*')) {
        EXPECT_TRUE(loader.error().Text().starts_with(c.want_err.substr(0, c.want_err.size() - 1)))
            << loader.error().Text();
      } else {
        EXPECT_EQ(loader.error().Text(), c.want_err);
      }
    }
  }
  // A client certificate for GetTLSConfig goes through the same loader.
  Option opt;
  opt.trust = std::make_shared<TrustStore>();
  opt.paths = paths_;
  opt.Certificate = (out_ / "leaf.pem").string();
  opt.PrivateKey = (out_ / "leaf.key").string();
  // Settings without the clock their certificates are checked on are refused.
  auto cfg = GetTLSConfig(opt);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "tls: no clock given");
  opt.TLSConfig = std::make_shared<ClientConfig>();
  opt.TLSConfig->clock = clock::System();
  cfg = GetTLSConfig(opt);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), std::string(kParseFailed) + kNoCertPEM +
                                    ", or path error: " + NotSafe(out_ / "leaf.pem"));
  opt.Certificate = "certs/leaf.pem";
  opt.PrivateKey = "certs/leaf.key";
  cfg = GetTLSConfig(opt);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto kp = (*cfg)->client_certificate();
  ASSERT_TRUE(kp);
  EXPECT_EQ(Fingerprint(kp->chain[0]), leaf_fp);
}

TEST_F(PathsTest, GeneratedKeyPairWhenBothAreEmpty) {
  auto loader = NewTLSKeyPairLoader("", "", paths_);
  ASSERT_TRUE(loader) << loader.error().Text();
  auto a = (*loader)();
  auto b = (*loader)();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_EQ(a->chain.size(), 1u);
  EXPECT_EQ(Fingerprint(a->chain[0]), Fingerprint(b->chain[0]));  // made once
  EXPECT_EQ(EVP_PKEY_get_base_id(a->key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(a->key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(a->chain[0].get(), a->key.get()), 1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(a->chain[0].get()),
                           X509_get0_notAfter(a->chain[0].get())),
            1);
  EXPECT_EQ(days, 730);
}

TEST_F(PathsTest, WatchedKeyPairReloads) {
  const TestCert third = MakeCert("third.test", nullptr);
  const fs::path cert = home_ / "tls/server.pem", key = home_ / "tls/server.key";
  WriteFile(cert, leaf_->cert_pem);
  WriteFile(key, leaf_->key_pem);
  auto loader = NewTLSKeyPairLoader("tls/server.pem", "tls/server.key", paths_);
  ASSERT_TRUE(loader) << loader.error().Text();
  auto current = [&]() -> std::string {
    auto kp = (*loader)();
    EXPECT_TRUE(kp);
    if (!kp) return "";
    EXPECT_EQ(X509_check_private_key(kp->chain[0].get(), kp->key.get()), 1);
    return Fingerprint(kp->chain[0]);
  };
  ASSERT_EQ(current(), Fingerprint(leaf_->cert));

  // Each step changes the files, then the loader is asked; writes follow each other far faster
  // than file times advance, so the reload cannot lean on the times alone.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string want;
  } steps[] = {
      {"broken certificate keeps the old pair", [&] { WriteFile(cert, "not a certificate"); },
       Fingerprint(leaf_->cert)},
      {"new certificate with the old key keeps the old pair",
       [&] { WriteFile(cert, other_->cert_pem); }, Fingerprint(leaf_->cert)},
      {"its key arrives: the new pair", [&] { WriteFile(key, other_->key_pem); },
       Fingerprint(other_->cert)},
      {"both replaced by renames",
       [&] {
         WriteFile(home_ / "tls/next.pem", third.cert_pem);
         WriteFile(home_ / "tls/next.key", third.key_pem);
         fs::rename(home_ / "tls/next.pem", cert);
         fs::rename(home_ / "tls/next.key", key);
       },
       Fingerprint(third.cert)},
      {"rewritten in place with the earlier pair",
       [&] {
         WriteFile(cert, other_->cert_pem);
         WriteFile(key, other_->key_pem);
       },
       Fingerprint(other_->cert)},
      {"a file gone for a moment keeps the pair", [&] { fs::remove(cert); },
       Fingerprint(other_->cert)},
      {"and back",
       [&] {
         WriteFile(cert, leaf_->cert_pem);
         WriteFile(key, leaf_->key_pem);
       },
       Fingerprint(leaf_->cert)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(current(), s.want);
    EXPECT_EQ(current(), s.want);  // and stays
  }
}

TEST_F(PathsTest, LoadCertificatesSources) {
  const std::string roots = root_->cert_pem + other_->cert_pem;
  WriteFile(home_ / "roots.pem", roots);
  WriteFile(safe_ / "root.pem", root_->cert_pem);
  WriteFile(out_ / "roots.pem", roots);
  WriteFile(home_ / "notes.txt", "no certificate here");
  fs::create_directories(home_ / "dir");
  const std::string path_err = ", or path error: ";
  struct Case {
    std::string name;
    std::string arg;
    size_t want_size;
    bool want_leaf_trusted;
    std::string want_err;
  } cases[] = {
      {"inline PEM", roots, 2, true, ""},
      {"file under home", "roots.pem", 2, true, ""},
      {"file in a safe path", (safe_ / "root.pem").string(), 1, true, ""},
      {"file without certificates", "notes.txt", 0, false, ""},
      {"missing file", "missing.pem", 0, false,
       std::string(kParseFailed) + "invalid certificate: missing.pem" + path_err + "open " +
           (home_ / "missing.pem").string() + ": no such file or directory"},
      {"directory", "dir", 0, false,
       std::string(kParseFailed) + "invalid certificate: dir" + path_err + "read " +
           (home_ / "dir").string() + ": is a directory"},
      {"outside", (out_ / "roots.pem").string(), 0, false,
       std::string(kParseFailed) + "invalid certificate: " + (out_ / "roots.pem").string() +
           path_err + NotSafe(out_ / "roots.pem")},
      {"outside through ..", "../outside/roots.pem", 0, false,
       std::string(kParseFailed) + "invalid certificate: ../outside/roots.pem" + path_err +
           NotSafe(out_ / "roots.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = LoadCertificates(c.arg, paths_);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(pool);
      EXPECT_EQ(pool.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(pool) << pool.error().Text();
    EXPECT_EQ((*pool)->Size(), c.want_size);
    EXPECT_EQ(static_cast<bool>(VerifyLeaf(*pool)), c.want_leaf_trusted);
  }
}

TEST_F(PathsTest, SkipSafePathCheckAllowsEveryPath) {
  WriteFile(out_ / "leaf.pem", leaf_->cert_pem);
  WriteFile(out_ / "leaf.key", leaf_->key_pem);
  WriteFile(out_ / "root.pem", root_->cert_pem);
  struct Case {
    bool allow_unsafe;
    bool want_ok;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow_unsafe);
    auto paths = std::make_shared<Record>(constant::path::HostRules(), home_.string(),
                                          c.allow_unsafe, std::vector<std::string>{});
    auto loader =
        NewTLSKeyPairLoader((out_ / "leaf.pem").string(), (out_ / "leaf.key").string(), paths);
    auto pool = LoadCertificates((out_ / "root.pem").string(), paths);
    EXPECT_EQ(static_cast<bool>(loader), c.want_ok);
    EXPECT_EQ(static_cast<bool>(pool), c.want_ok);
    if (c.want_ok) {
      EXPECT_TRUE(VerifyLeaf(*pool));
      EXPECT_EQ(Fingerprint((*loader)()->chain[0]), Fingerprint(leaf_->cert));
    } else {
      EXPECT_TRUE(loader.error().Text().ends_with(
          "path is not subpath of home directory or SAFE_PATHS: " + (out_ / "leaf.pem").string() +
          " \n allowed paths: [" + home_.string() + "]"))
          << loader.error().Text();
    }
  }
}

}  // namespace
}  // namespace orvane::component::ca
