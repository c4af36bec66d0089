#include "component/ca/ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::component::ca {

namespace {

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

const bool kDisableEmbedCA = EnvTrue("DISABLE_EMBED_CA");
const bool kDisableSystemCA = EnvTrue("DISABLE_SYSTEM_CA");
// The built-in bundle is empty in this build.
constexpr std::string_view kEmbedBundle = "";

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::vector<X509Ptr> ParsePEMCerts(std::string_view text) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(AdoptX509(x));
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

std::atomic<std::time_t> g_offset{0};

std::mutex g_pool_mu;
CertPoolPtr g_pool;

CertPoolPtr BuildPool() {
  auto p = kDisableSystemCA ? std::make_shared<CertPool>() : CertPool::System();
  if (!kDisableEmbedCA) p->AppendCertsFromPEM(kEmbedBundle);
  return p;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Errorf("open %s: no such file or directory", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::mutex g_paths_mu;
std::string g_home = std::filesystem::current_path().string();
std::vector<std::string> g_safe;

std::string ResolvePath(const std::string& p) {
  std::lock_guard lk(g_paths_mu);
  if (std::filesystem::path(p).is_absolute()) return p;
  return (std::filesystem::path(g_home) / p).lexically_normal().string();
}

bool Within(const std::string& path, const std::string& dir) {
  auto rel = std::filesystem::path(path).lexically_normal().lexically_relative(
      std::filesystem::path(dir).lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

Error CheckSafe(const std::string& path) {
  std::lock_guard lk(g_paths_mu);
  if (Within(path, g_home)) return {};
  for (auto& s : g_safe) {
    if (Within(path, s)) return {};
  }
  std::string allowed = g_home;
  for (auto& s : g_safe) allowed += ":" + s;
  return Errorf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s",
                path, "[" + allowed + "]");
}

}  // namespace

X509Ptr AdoptX509(X509* x) { return X509Ptr(x, X509_free); }
PKeyPtr AdoptPKey(EVP_PKEY* k) { return PKeyPtr(k, EVP_PKEY_free); }

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

std::shared_ptr<CertPool> CertPool::System() {
  auto p = std::make_shared<CertPool>();
  X509_STORE_set_default_paths(p->store_);
  ERR_clear_error();
  return p;
}

void CertPool::Add(const X509Ptr& c) {
  std::lock_guard lk(mu_);
  if (X509_STORE_add_cert(store_, c.get()) == 1) ++n_;
  ERR_clear_error();
}

size_t CertPool::AppendCertsFromPEM(std::string_view text) {
  auto certs = ParsePEMCerts(text);
  for (auto& c : certs) Add(c);
  return certs.size();
}

size_t CertPool::Size() const {
  std::lock_guard lk(mu_);
  return n_;
}

std::time_t Now() { return std::time(nullptr) + g_offset.load(); }
void SetNowOffset(std::time_t seconds) { g_offset = seconds; }

std::vector<uint8_t> DER(const X509Ptr& c) {
  unsigned char* out = nullptr;
  int n = i2d_X509(c.get(), &out);
  if (n <= 0) return {};
  std::vector<uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

std::string CalculateFingerprint(std::span<const uint8_t> der) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

Status VerifyChain(const std::vector<X509Ptr>& chain, const std::string& name,
                   const CertPoolPtr& roots_in, std::time_t at) {
  if (chain.empty()) return Fail("tls: no peer certificates");
  CertPoolPtr roots = roots_in ? roots_in : GetCertPool();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, roots->Store(), chain[0].get(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Any certificate of the pool is an anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(param, at);
  if (!name.empty()) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    std::string host = name;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  } else {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  }
  int ok = X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (ok == 1) return Ok();
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Fail("x509: certificate has expired or is not yet valid");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Fail(Errorf("x509: certificate is not valid for %s", name));
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return Fail("x509: certificate signed by unknown authority");
    default:
      return Fail(Errorf("x509: %s", X509_verify_cert_error_string(err)));
  }
}

Result<Verifier> NewFingerprintVerifier(const std::string& fingerprint, NowFn now) {
  static const char* kBrowsers[] = {"chrome", "firefox", "safari", "ios", "android",
                                    "edge", "360", "qq", "random", "randomized"};
  for (auto* b : kBrowsers) {
    if (fingerprint == b) {
      return Fail(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
          "fingerprint, use `client-fingerprint`");
    }
  }
  std::string s;
  for (char c : fingerprint) {
    if (c != ':') s += c;
  }
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  std::vector<uint8_t> pin;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return Fail(Errorf("fingerprint string decode error: %w",
                         Errorf("encoding/hex: invalid byte: U+%04X %q", int(uint8_t(s[i])),
                                std::string(1, s[i]))));
    }
  }
  if (s.size() % 2) {
    return Fail(Errorf("fingerprint string decode error: %w", Error::New("encoding/hex: odd length hex string")));
  }
  for (size_t i = 0; i < s.size(); i += 2) pin.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  if (pin.size() != 32) return Fail("fingerprint string length error,need sha256 fingerprint");
  std::string want;
  static const char* hex = "0123456789abcdef";
  for (auto c : pin) {
    want += hex[c >> 4];
    want += hex[c & 15];
  }
  return Verifier([want, now](const std::vector<X509Ptr>& chain, const std::string& name) -> Status {
    for (size_t i = 0; i < chain.size(); ++i) {
      if (CalculateFingerprint(DER(chain[i])) != want) continue;
      if (i == 0) return Ok();  // the leaf itself is pinned: nothing else is checked
      auto roots = std::make_shared<CertPool>();
      roots->Add(chain[i]);
      std::vector<X509Ptr> sub(chain.begin(), chain.begin() + static_cast<long>(i) + 1);
      return VerifyChain(sub, name, roots, now ? now() : Now());
    }
    return Fail("certificate fingerprints do not match");
  });
}

Verifier NewNameCertVerifier(CertPoolPtr roots, std::string name, NowFn now) {
  return [roots, name, now](const std::vector<X509Ptr>& chain, const std::string&) -> Status {
    if (chain.empty()) return Fail("tls: no peer certificates");
    return VerifyChain(chain, name, roots ? roots : CertPool::System(),
                       now ? now() : std::time(nullptr));
  };
}

Status AddCertificate(const std::string& text) {
  if (text.empty()) return Fail("certificate is empty");
  std::lock_guard lk(g_pool_mu);
  if (!g_pool) g_pool = BuildPool();
  if (g_pool->AppendCertsFromPEM(text) > 0) return Ok();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(text.size()));
  ERR_clear_error();
  if (!x) return Fail("add certificate failed");
  g_pool->Add(AdoptX509(x));
  return Ok();
}

void ResetCertificate() {
  auto p = BuildPool();
  std::lock_guard lk(g_pool_mu);
  g_pool = std::move(p);
}

CertPoolPtr GetCertPool() {
  std::lock_guard lk(g_pool_mu);
  if (!g_pool) g_pool = BuildPool();
  return g_pool;
}

CertPoolPtr ZeroTrustPool() {
  static const CertPoolPtr p = []() -> CertPoolPtr {
    auto pool = std::make_shared<CertPool>();
    if (pool->AppendCertsFromPEM(kEmbedBundle) == 0) return nullptr;
    return pool;
  }();
  return p;
}

Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair kp;
  kp.chain = ParsePEMCerts(cert_pem);
  if (kp.chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!k) return Fail("tls: failed to find any PEM data in key input");
  kp.key = AdoptPKey(k);
  if (X509_check_private_key(kp.chain[0].get(), k) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return kp;
}

void SetSafePaths(std::string home, std::vector<std::string> safe) {
  std::lock_guard lk(g_paths_mu);
  g_home = std::move(home);
  g_safe = std::move(safe);
}

Result<KeyPairLoader> NewTLSKeyPairLoader(const std::string& certificate,
                                          const std::string& private_key) {
  if (certificate.empty() && private_key.empty()) {
    auto g = NewRandomTLSKeyPair("rsa");
    if (!g) return Fail(g.error());
    auto kp = ParseKeyPair(g->cert_pem, g->key_pem);
    if (!kp) return Fail(kp.error());
    return KeyPairLoader([kp = *kp]() -> Result<KeyPair> { return kp; });
  }
  auto inline_kp = ParseKeyPair(certificate, private_key);
  if (inline_kp) return KeyPairLoader([kp = *inline_kp]() -> Result<KeyPair> { return kp; });
  // Both as file paths inside the allowed directories.
  auto from_files = [&]() -> Result<KeyPairLoader> {
    std::string cp = ResolvePath(certificate), kp = ResolvePath(private_key);
    if (auto e = CheckSafe(cp)) return Fail(e);
    if (auto e = CheckSafe(kp)) return Fail(e);
    auto c = ReadFile(cp);
    if (!c) return Fail(c.error());
    auto k = ReadFile(kp);
    if (!k) return Fail(k.error());
    auto pair = ParseKeyPair(*c, *k);
    if (!pair) return Fail(pair.error());
    // Reloaded on use when the files changed; a broken reload keeps the previous pair.
    struct State {
      std::mutex mu;
      KeyPair current;
      std::filesystem::file_time_type cm, km;
    };
    auto st = std::make_shared<State>();
    st->current = *pair;
    std::error_code ec;
    st->cm = std::filesystem::last_write_time(cp, ec);
    st->km = std::filesystem::last_write_time(kp, ec);
    return KeyPairLoader([st, cp, kp]() -> Result<KeyPair> {
      std::lock_guard lk(st->mu);
      std::error_code ec1, ec2;
      auto cm = std::filesystem::last_write_time(cp, ec1);
      auto km = std::filesystem::last_write_time(kp, ec2);
      if (!ec1 && !ec2 && (cm != st->cm || km != st->km)) {
        st->cm = cm;
        st->km = km;
        auto c = ReadFile(cp);
        auto k = ReadFile(kp);
        if (c && k) {
          if (auto pair = ParseKeyPair(*c, *k)) st->current = *pair;
        }
      }
      return st->current;
    });
  }();
  if (from_files) return from_files;
  return Fail(Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                     inline_kp.error().Text(), from_files.error().Text()));
}

Result<CertPoolPtr> LoadCertificates(const std::string& certificate) {
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(certificate) > 0) return pool;
  std::string format_err = "invalid certificate: " + certificate;
  std::string path = ResolvePath(certificate);
  Error path_err = CheckSafe(path);
  if (!path_err) {
    auto text = ReadFile(path);
    if (text) {
      pool->AppendCertsFromPEM(*text);
      return pool;
    }
    path_err = text.error();
  }
  return Fail(Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                     format_err, path_err.Text()));
}

Result<GeneratedKeyPair> NewRandomTLSKeyPair(const std::string& key_type) {
  EVP_PKEY* key = nullptr;
  if (key_type == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (key_type == "p256") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (key_type == "p384") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  }
  if (!key) return Fail(OpenSSLError());
  PKeyPtr k = AdoptPKey(key);
  X509Ptr x = AdoptX509(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -365L * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  const EVP_MD* md = key_type == "ed25519" ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), key, md) <= 0) return Fail(OpenSSLError());
  GeneratedKeyPair g;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  g.cert_pem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  g.key_pem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  g.fingerprint = CalculateFingerprint(DER(x));
  return g;
}

Result<std::shared_ptr<ClientConfig>> GetTLSConfig(const Option& opt) {
  auto cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<ClientConfig>();
  cfg->now = [] { return Now(); };
  if (opt.ZeroTrust) {
    cfg->roots = ZeroTrustPool();  // null: the system's roots
    if (!cfg->roots) cfg->roots = CertPool::System();
  } else {
    cfg->roots = GetCertPool();
  }
  if (!opt.Fingerprint.empty()) {
    auto v = NewFingerprintVerifier(opt.Fingerprint, cfg->now);
    if (!v) return Fail(v.error());
    std::string name = opt.NameCertVerify;
    cfg->verify_connection = [v = *v, name](const std::vector<X509Ptr>& chain,
                                            const std::string& sni) {
      return v(chain, name.empty() ? sni : name);
    };
    cfg->insecure_skip_verify = true;
  } else if (!opt.NameCertVerify.empty()) {
    cfg->verify_connection = NewNameCertVerifier(cfg->roots, opt.NameCertVerify, cfg->now);
    cfg->insecure_skip_verify = true;
  }
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto l = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!l) return Fail(l.error());
    cfg->client_certificate = *l;
  }
  return cfg;
}

}  // namespace orvane::component::ca
