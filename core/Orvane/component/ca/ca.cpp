/*
 * Builds pools of root certificates, checks peer chains against them, and loads or generates key
 * pairs, using OpenSSL. Input text passes through ParsePEM and ParseDERCert into shared handles
 * that end up in a CertPool or a KeyPair. TrustStore hands out one pool and swaps the store inside
 * it, so verifiers holding the pool follow a change while a running VerifyChain keeps the store it
 * began with. GetTLSConfig joins the parts: it requires a clock, then sets the roots, an optional
 * verifier and an optional client key pair.
 */
#include "component/ca/ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/bytes/hex.h"
#include "common/strings/strings.h"
#include "constant/path/path.h"

namespace orvane::component::ca {

namespace {

// Matching is exact: unset, empty, "0", "yes" and "tRUE" all count as false.
bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// The built-in bundle is empty in this build.
constexpr std::string_view kEmbedBundle = "";

// Reports the oldest entry of the thread's OpenSSL error queue and drops the rest, so that
// leftovers are not blamed on a later call.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PEMBlock {
  std::string type;
  bool has_headers = false;
  std::vector<uint8_t> der;
};

// The PEM blocks of text in order; reading stops at the first block that cannot be decoded.
std::vector<PEMBlock> ParsePEM(std::string_view text) {
  std::vector<PEMBlock> out;
  // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen", so a larger size
  // must not reach the cast below.
  if (text.empty() || text.size() > INT_MAX) return out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // The block is copied into owned strings and vectors first, because the three OpenSSL buffers
    // are freed right after. A header that is present but empty counts as none.
    out.push_back({name, header && *header, std::vector<uint8_t>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks is how the loop normally ends, and OpenSSL records that as an error; it
  // must not stay in the queue.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// Exactly one DER certificate: trailing bytes make it no certificate.
X509Ptr ParseDERCert(std::span<const uint8_t> der) {
  // d2i_X509 moves this pointer past what it parsed, which is how trailing bytes are found. For an
  // 800-byte certificate in an 801-byte input it stops at offset 800, short of the end, and the
  // result is null.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (!x) return nullptr;
  // Ownership is taken before the length check, so the early return below frees the certificate.
  X509Ptr c = AdoptX509(x);
  if (p != der.data() + der.size()) return nullptr;
  return c;
}

// Every "CERTIFICATE" block that holds a certificate; other blocks, blocks with headers and
// broken certificates are skipped.
std::vector<X509Ptr> ParsePEMCerts(std::string_view text) {
  std::vector<X509Ptr> out;
  for (const auto& b : ParsePEM(text)) {
    if (b.type != "CERTIFICATE" || b.has_headers) continue;
    if (auto c = ParseDERCert(b.der)) out.push_back(std::move(c));
  }
  return out;
}

std::string ErrnoText(int e) {
  std::string s = std::generic_category().message(e);
  // Turns "No such file or directory" into "no such file or directory", to fit in the middle of a
  // message. The unsigned char cast is needed because tolower is undefined for negative values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  std::string out;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The error number is saved before fclose, which may overwrite errno.
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return Fail(Errorf("read %s: %s", path, ErrnoText(err)));
  return out;
}

// What tells a replaced file from the one loaded: a write changes the change time and usually the
// size, a rename-replace the inode.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  // Compared field by field because timespec has no equality operator of its own.
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Empty when the file is missing or cannot be reached. stat follows symbolic links, so pointing a
// link at another file changes the stamp too.
std::optional<FileStamp> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// File times advance in coarse ticks, so a second write within the tick of the first leaves the
// stamp as it was. A file changed this recently is therefore compared by content, not by stamp.
constexpr std::chrono::seconds kRacyWindow{2};

// Uses the change time, which the system sets on a write, while the modification time can be set
// by programs. With a change at 100.0 s, a check at 101.5 s is racy and one at 102.0 s is not. A
// change time ahead of the clock is racy as well.
bool Racy(const FileStamp& s, std::chrono::system_clock::time_point checked) {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(s.ctime.tv_sec) + std::chrono::nanoseconds(s.ctime.tv_nsec)));
  return checked < changed + kRacyWindow;
}

// A key pair loaded from two files, loaded again when either file changes; a pair that does not
// load keeps the previous one in use.
class WatchedKeyPair {
 public:
  WatchedKeyPair(std::string cert_path, std::string key_path)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

  // The first load, whose error is the loader's.
  Status Load() {
    // The stamps are taken before the contents are read. A write in between then leaves an older
    // stamp beside newer text, which Current() notices; the other order could pair a new stamp
    // with old text and miss the change.
    auto cs = Stat(cert_path_);
    auto ks = Stat(key_path_);
    const auto checked = std::chrono::system_clock::now();
    auto c = ReadFile(cert_path_);
    if (!c) return Fail(c.error());
    auto k = ReadFile(key_path_);
    if (!k) return Fail(k.error());
    auto pair = ParseKeyPair(*c, *k);
    if (!pair) return Fail(pair.error());
    // Set without the lock: NewTLSKeyPairLoader calls Load before the object is shared with any
    // loader.
    current_ = std::move(*pair);
    Remember(cs, ks, checked, std::move(*c), std::move(*k));
    return Ok();
  }

  // Returns the pair to present now. The cheap path compares two stat results; the files are read
  // if a stamp differs or the last check came too soon after a change, and parsed just when their
  // text differs. The lock spans the whole run, so concurrent callers do not reload side by side.
  KeyPair Current() {
    std::lock_guard lk(mu_);
    auto cs = Stat(cert_path_);
    auto ks = Stat(key_path_);
    if (!cs || !ks) return current_;  // being replaced: keep what works
    const bool changed = !cert_stamp_ || !(*cs == *cert_stamp_) || !(*ks == *key_stamp_);
    if (!changed && !Racy(*cs, checked_) && !Racy(*ks, checked_)) return current_;
    const auto checked = std::chrono::system_clock::now();
    auto c = ReadFile(cert_path_);
    auto k = ReadFile(key_path_);
    // A file that vanished or became unreadable after the stat keeps the old pair. Nothing is
    // remembered, so the next call tries again.
    if (!c || !k) return current_;
    // Same text under a new or recent stamp: the check time moves on and parsing is skipped. Once
    // a check falls two seconds or more after the last change, later calls stop reading the files.
    if (*c == cert_text_ && *k == key_text_) {
      Remember(cs, ks, checked, std::move(*c), std::move(*k));
      return current_;
    }
    // When certificate and key are replaced one after the other, the first reload may see a
    // mismatched pair; it fails here and the old pair stays until the second file arrives.
    if (auto pair = ParseKeyPair(*c, *k)) current_ = std::move(*pair);
    // Remembered even if parsing failed, so that a broken pair is not parsed again until its text
    // changes.
    Remember(cs, ks, checked, std::move(*c), std::move(*k));
    return current_;
  }

 private:
  void Remember(std::optional<FileStamp> cs, std::optional<FileStamp> ks,
                std::chrono::system_clock::time_point checked, std::string c, std::string k) {
    cert_stamp_ = cs;
    key_stamp_ = ks;
    checked_ = checked;
    cert_text_ = std::move(c);
    key_text_ = std::move(k);
  }

  const std::string cert_path_, key_path_;
  std::mutex mu_;
  KeyPair current_;
  std::optional<FileStamp> cert_stamp_, key_stamp_;
  std::chrono::system_clock::time_point checked_;
  // The exact text last read, compared when the stamps alone cannot tell whether a file changed.
  std::string cert_text_, key_text_;
};

}  // namespace

// The handle frees the object when its last copy goes, so the caller must not free it as well.
X509Ptr AdoptX509(X509* x) { return X509Ptr(x, X509_free); }
PKeyPtr AdoptPKey(EVP_PKEY* k) { return PKeyPtr(k, EVP_PKEY_free); }

CertPool::CertPool() : store_(X509_STORE_new(), X509_STORE_free) {}
CertPool::~CertPool() = default;

// Makes a new pool on each call, so certificates added to one do not show up in another. The
// system's certificates are looked up by the store itself and are not counted in Size().
std::shared_ptr<CertPool> CertPool::System() {
  auto p = std::make_shared<CertPool>();
  X509_STORE_set_default_paths(p->store_.get());
  ERR_clear_error();
  return p;
}

std::shared_ptr<X509_STORE> CertPool::Store() const {
  std::lock_guard lk(mu_);
  return store_;
}

// Copies the other pool's state under its lock, releases that, then takes its own lock. The two
// are not held together, so two pools replacing each other cannot deadlock. Afterwards both share
// one store, and an Add to either would reach both.
void CertPool::ReplaceWith(CertPool& other) {
  if (&other == this) return;
  std::shared_ptr<X509_STORE> store;
  size_t n = 0;
  {
    std::lock_guard lk(other.mu_);
    store = other.store_;
    n = other.n_;
  }
  std::lock_guard lk(mu_);
  store_ = std::move(store);
  n_ = n;
}

std::shared_ptr<CertPool> CertPool::SystemRoots() {
  // A function-local static is initialised once even when several threads arrive together.
  static const std::shared_ptr<CertPool> p = System();
  return p;
}

void CertPool::Add(const X509Ptr& c) {
  std::lock_guard lk(mu_);
  // The store takes its own reference, so the caller's handle may go away afterwards.
  if (X509_STORE_add_cert(store_.get(), c.get()) == 1) ++n_;
  ERR_clear_error();
}

size_t CertPool::AppendCertsFromPEM(std::string_view text) {
  auto certs = ParsePEMCerts(text);
  // The lock is left to Add: the mutex is not recursive, and holding it here would deadlock.
  for (auto& c : certs) Add(c);
  return certs.size();
}

size_t CertPool::Size() const {
  std::lock_guard lk(mu_);
  return n_;
}

std::time_t Now(const clock::ClockPtr& clock) {
  return std::chrono::system_clock::to_time_t(clock->WallNow());
}

std::vector<uint8_t> DER(const X509Ptr& c) {
  // Starting from null makes i2d_X509 allocate the buffer, which then has to be freed here. An
  // encoding failure gives an empty vector.
  unsigned char* out = nullptr;
  int n = i2d_X509(c.get(), &out);
  if (n <= 0) return {};
  std::vector<uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

// SHA-256 over the whole DER encoding, as 64 hex digits without separators.
std::string CalculateFingerprint(std::span<const uint8_t> der) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return bytes::HexEncode(std::span<const uint8_t>(md, len));
}

Status VerifyChain(const std::vector<X509Ptr>& chain, const std::string& name,
                   const CertPoolPtr& roots_in, std::time_t at) {
  if (chain.empty()) return Fail("tls: no peer certificates");
  if (!roots_in) return Fail(ErrNoTrustPool());
  const CertPoolPtr& roots = roots_in;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows the certificates without taking references; chain keeps them alive until the
  // check is over.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // This copy keeps the store alive for the whole check even if ReplaceWith swaps the pool's store
  // meanwhile.
  const auto store = roots->Store();
  X509_STORE_CTX_init(ctx, store.get(), chain[0].get(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Any certificate of the pool is an anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Takes the place of the system clock, so validity is judged at the caller's time.
  X509_VERIFY_PARAM_set_time(param, at);
  if (!name.empty()) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    std::string host = name;
    // Strips the brackets of an IPv6 literal, "[::1]" becoming "::1"; the address parser does not
    // accept them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Tried as an IP address first. If it does not parse as one, the name is matched as a host
    // name and the parser's error is discarded.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  } else {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  }
  int ok = X509_verify_cert(ctx);
  // The code must be read before the context is freed. The context in turn goes before the stack
  // it refers to.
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
    // These are all ways of ending without an anchor from the pool, such as a self-signed leaf
    // that the pool does not contain, so they share one message.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return Fail("x509: certificate signed by unknown authority");
    default:
      return Fail(Errorf("x509: %s", X509_verify_cert_error_string(err)));
  }
}

// Turns a SHA-256 pin, with or without colons, into a verifier. A match on the leaf settles the
// matter; a match on a later certificate makes that one the sole root and the chain below it is
// verified for name and time. No match is a failure.
Result<Verifier> NewFingerprintVerifier(const std::string& fingerprint, clock::ClockPtr clock) {
  static const char* kBrowsers[] = {"chrome", "firefox", "safari", "ios", "android",
                                    "edge", "360", "qq", "random", "randomized"};
  // Checked before hex decoding, which would refuse these words too but without pointing to the
  // right option.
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
  bytes::HexError bad;
  auto decoded = bytes::HexDecode(strings::TrimSpace(s), &bad);
  if (!decoded) {
    return Fail(Errorf("fingerprint string decode error: %w", Error::New(bad.Text())));
  }
  const std::vector<uint8_t>& pin = *decoded;
  // 32 bytes are 64 hex digits, so a 40-digit SHA-1 fingerprint decodes to 20 bytes and is
  // refused.
  if (pin.size() != 32) return Fail("fingerprint string length error,need sha256 fingerprint");
  // Encoded again so that letter case and separators of the input do not matter: "AB:CD" and
  // "abcd" give the same text, in the form CalculateFingerprint returns.
  std::string want = bytes::HexEncode(pin);
  return Verifier(
      [want, clock](const std::vector<X509Ptr>& chain, const std::string& name) -> Status {
        for (size_t i = 0; i < chain.size(); ++i) {
          if (CalculateFingerprint(DER(chain[i])) != want) continue;
          if (i == 0) return Ok();  // the leaf itself is pinned: nothing else is checked
          auto roots = std::make_shared<CertPool>();
          roots->Add(chain[i]);
          // Keeps the certificates from the leaf up to the pinned one. A pin on index 2 gives
          // indexes 0, 1 and 2; later ones are left out.
          std::vector<X509Ptr> sub(chain.begin(), chain.begin() + static_cast<long>(i) + 1);
          return VerifyChain(sub, name, roots, Now(clock));
        }
        return Fail("certificate fingerprints do not match");
      });
}

// The returned verifier ignores the name it is called with and checks the fixed one. It holds the
// pool and not its store, so it follows later changes to the roots.
Verifier NewNameCertVerifier(CertPoolPtr roots, std::string name, clock::ClockPtr clock) {
  return [roots, name, clock](const std::vector<X509Ptr>& chain, const std::string&) -> Status {
    if (chain.empty()) return Fail("tls: no peer certificates");
    return VerifyChain(chain, name, roots, Now(clock));
  };
}

// Build reads both flags, so they must stay declared before pool_: members are initialised in
// declaration order.
TrustStore::TrustStore()
    : disable_system_(EnvTrue("DISABLE_SYSTEM_CA")),
      disable_embed_(EnvTrue("DISABLE_EMBED_CA")),
      pool_(Build()) {}

CertPoolPtr TrustStore::Build() const {
  auto p = disable_system_ ? std::make_shared<CertPool>() : CertPool::System();
  if (!disable_embed_) p->AppendCertsFromPEM(kEmbedBundle);
  return p;
}

namespace {

// Tries PEM first and falls back to a single raw DER certificate. Text with at least one usable
// PEM certificate succeeds even if other blocks in it were skipped.
Status AddTo(CertPool& pool, const std::string& text) {
  if (text.empty()) return Fail("certificate is empty");
  if (pool.AppendCertsFromPEM(text) > 0) return Ok();
  auto c = ParseDERCert({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!c) return Fail("add certificate failed");
  pool.Add(c);
  return Ok();
}

}  // namespace

Status TrustStore::Add(const std::string& text) { return AddTo(*Pool(), text); }

void TrustStore::Reset() { Set({}, nullptr); }

// Starts from the base sources again, so certificates given to an earlier Add or Set are dropped
// unless they are among texts.
void TrustStore::Set(const std::vector<std::string>& texts,
                     const std::function<void(const std::string&, const Error&)>& on_refused) {
  auto next = Build();
  for (const auto& text : texts) {
    if (auto s = AddTo(*next, text); !s && on_refused) on_refused(text, s.error());
  }
  // The new set is filled aside and swapped in at the end, so a concurrent check sees the old
  // roots or the new ones, not a half-filled pool. The pool object stays the same for those who
  // hold it.
  Pool()->ReplaceWith(*next);
}

CertPoolPtr TrustStore::Pool() const { return pool_; }

CertPoolPtr ZeroTrustPool() {
  static const CertPoolPtr p = []() -> CertPoolPtr {
    auto pool = std::make_shared<CertPool>();
    // Null instead of an empty pool lets the caller tell that the bundle holds no certificate and
    // choose other roots.
    if (pool->AppendCertsFromPEM(kEmbedBundle) == 0) return nullptr;
    return pool;
  }();
  return p;
}

Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair kp;
  kp.chain = ParsePEMCerts(cert_pem);
  if (kp.chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  const auto blocks = ParsePEM(key_pem);
  // Takes the first key block of any kind, such as "RSA PRIVATE KEY" or "EC PRIVATE KEY", and
  // passes over others, such as an "EC PARAMETERS" block in front of the key.
  auto block = std::find_if(blocks.begin(), blocks.end(), [](const PEMBlock& b) {
    return b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY");
  });
  if (block == blocks.end()) return Fail("tls: failed to find any PEM data in key input");
  // Decoded from DER ourselves: an encrypted key is refused here, never answered by a
  // pass-phrase prompt on the terminal.
  const unsigned char* p = block->der.data();
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->der.size()));
  ERR_clear_error();
  if (!k) return Fail("tls: failed to parse private key");
  kp.key = AdoptPKey(k);
  // The key is compared with the first certificate, so the leaf has to come first in the input. kp
  // already owns the key, which is freed on failure.
  if (X509_check_private_key(kp.chain[0].get(), k) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return kp;
}

Result<KeyPairLoader> NewTLSKeyPairLoader(const std::string& certificate,
                                          const std::string& private_key,
                                          const constant::path::RecordPtr& paths) {
  // The pair is generated once, here, and the loader returns that same pair on each call. If just
  // one of the two is empty, the paths below are tried and their errors reported.
  if (certificate.empty() && private_key.empty()) {
    auto g = NewRandomTLSKeyPair("rsa");
    if (!g) return Fail(g.error());
    auto kp = ParseKeyPair(g->cert_pem, g->key_pem);
    if (!kp) return Fail(kp.error());
    return KeyPairLoader([kp = *kp]() -> Result<KeyPair> { return kp; });
  }
  // Inline text is tried first; its error is kept for the combined message in case the file paths
  // fail as well.
  auto inline_kp = ParseKeyPair(certificate, private_key);
  if (inline_kp) return KeyPairLoader([kp = *inline_kp]() -> Result<KeyPair> { return kp; });
  // Both as file paths inside the home directory or the safe paths.
  auto from_files = [&]() -> Result<KeyPairLoader> {
    if (!paths) return Fail(Errorf("open %s: no such file or directory", certificate));
    const auto& path = *paths;
    const std::string cert_path = path.Resolve(certificate);
    const std::string key_path = path.Resolve(private_key);
    // Both resolved paths are checked before either file is opened.
    if (!path.IsSafePath(cert_path)) return Fail(path.ErrNotSafePath(cert_path));
    if (!path.IsSafePath(key_path)) return Fail(path.ErrNotSafePath(key_path));
    // Shared because std::function copies its target and the watcher, which holds a mutex, cannot
    // be copied. Copies of the loader thus use one watcher and its cached pair.
    auto watched = std::make_shared<WatchedKeyPair>(cert_path, key_path);
    if (auto st = watched->Load(); !st) return Fail(st.error());
    return KeyPairLoader([watched]() -> Result<KeyPair> { return watched->Current(); });
  }();
  if (from_files) return from_files;
  return Fail(Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                     inline_kp.error().Text(), from_files.error().Text()));
}

Result<CertPoolPtr> LoadCertificates(const std::string& certificate,
                                     const constant::path::RecordPtr& records) {
  auto pool = std::make_shared<CertPool>();
  // A single usable certificate is enough to treat the argument as inline text; otherwise it is
  // taken as a path.
  if (pool->AppendCertsFromPEM(certificate) > 0) return pool;
  std::string format_err = "invalid certificate: " + certificate;
  if (!records) {
    return Fail(Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                       format_err, Errorf("open %s: no such file or directory", certificate).Text()));
  }
  const auto& paths = *records;
  const std::string path = paths.Resolve(certificate);
  Error path_err;
  if (!paths.IsSafePath(path)) {
    path_err = paths.ErrNotSafePath(path);
  } else {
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

// Makes a self-signed certificate with a new key and returns both as PEM with the certificate's
// fingerprint, in the form NewFingerprintVerifier accepts as a pin.
Result<GeneratedKeyPair> NewRandomTLSKeyPair(const std::string& key_type) {
  EVP_PKEY* key = nullptr;
  if (key_type == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (key_type == "p256") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (key_type == "p384") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else {
    // Any other type, the empty one included, gives RSA. The bit count must be a size_t because it
    // goes through variadic arguments, where no conversion takes place.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  }
  if (!key) return Fail(OpenSSLError());
  // k owns the key from here on; the raw pointer stays usable until the function returns.
  PKeyPtr k = AdoptPKey(key);
  X509* raw = X509_new();
  if (!raw) return Fail(OpenSSLError());
  X509Ptr x = AdoptX509(raw);
  // Version 3, serial 1, valid a year either side of now, no names and no extensions; the
  // certificate is its own issuer.
  if (X509_set_version(x.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(x.get()), -365L * 24 * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) ||
      X509_set_pubkey(x.get(), key) != 1) {
    return Fail(OpenSSLError());
  }
  // Ed25519 signs the message itself, without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last, since it covers the fields set above. X509_sign returns the signature's
  // length, so success is a positive number and not just 1.
  if (X509_sign(x.get(), key, md) <= 0) return Fail(OpenSSLError());
  auto to_pem = [](auto write) -> std::optional<std::string> {
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return std::nullopt;
    std::optional<std::string> out;
    if (write(b) == 1) {
      char* p = nullptr;
      long n = BIO_get_mem_data(b, &p);
      // The data belongs to the BIO, so it is copied out before the BIO is freed.
      out.emplace(p, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
  };
  auto cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
  auto key_pem = to_pem([&](BIO* b) {
    // Without a cipher the key is written unencrypted as a "PRIVATE KEY" block, which ParseKeyPair
    // can read back.
    return PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!cert_pem || !key_pem) return Fail(OpenSSLError());
  const auto der = DER(x);
  if (der.empty()) return Fail(OpenSSLError());
  return GeneratedKeyPair{std::move(*cert_pem), std::move(*key_pem), CalculateFingerprint(der)};
}

const Error& ErrNoClock() {
  static const Error e = Error::New("tls: no clock given");
  return e;
}

const Error& ErrNoTrustPool() {
  static const Error e = Error::New("tls: no trust pool given");
  return e;
}

Result<std::shared_ptr<ClientConfig>> GetTLSConfig(const Option& opt) {
  // Settings passed in are completed in place and the same object is returned, so other holders
  // see the changes, including those made before a later step fails.
  auto cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<ClientConfig>();
  if (!cfg->clock) return Fail(ErrNoClock());
  if (opt.ZeroTrust) {
    cfg->roots = ZeroTrustPool();  // null: the system's roots
    if (!cfg->roots) cfg->roots = CertPool::SystemRoots();
  } else {
    // Never the system's roots alone: a profile's own certificates would be lost.
    if (!opt.trust) return Fail(ErrNoTrustPool());
    cfg->roots = opt.trust->Pool();
  }
  // A fingerprint takes precedence; NameCertVerify then just supplies the name for the pin's chain
  // check, and without it the connection's server name is used.
  if (!opt.Fingerprint.empty()) {
    auto v = NewFingerprintVerifier(opt.Fingerprint, cfg->clock);
    if (!v) return Fail(v.error());
    std::string name = opt.NameCertVerify;
    cfg->verify_connection = [v = *v, name](const std::vector<X509Ptr>& chain,
                                            const std::string& sni) {
      return v(chain, name.empty() ? sni : name);
    };
    // The pin check stands in for the usual one, which would refuse a pinned self-signed leaf that
    // is not among the roots.
    cfg->insecure_skip_verify = true;
  } else if (!opt.NameCertVerify.empty()) {
    cfg->verify_connection = NewNameCertVerifier(cfg->roots, opt.NameCertVerify, cfg->clock);
    cfg->insecure_skip_verify = true;
  }
  // One of the two is enough to enter, so a certificate without a key is reported as an error
  // instead of being ignored. With both empty no client certificate is set, and the loader's
  // generated pair is not used.
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto l = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey, opt.paths);
    if (!l) return Fail(l.error());
    cfg->client_certificate = *l;
  }
  return cfg;
}

}  // namespace orvane::component::ca
