#include "component/tls/client/reality_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>

#include "common/crypto/aead/aead.h"
#include "component/tls/client/crypto.h"

namespace orvane::component::tls::client {

namespace {

constexpr size_t kSessionIdOffset = 39;  // header 4, version 2, random 32, length 1
constexpr size_t kSignatureLen = 64;     // Ed25519, the last bytes of the certificate's encoding

Error NotAuthenticated(const char* why) { return Errorf("%w: %s", ErrRealityNotAuthenticated(), why); }

std::string ServerNameOf(const ClientHello& ch, bool* present) {
  *present = false;
  const Extension* sni = ch.Find(kExtServerName);
  if (!sni) return {};
  Reader r(sni->data), list, name;
  uint8_t type;
  if (!r.Prefixed(2, &list) || !list.U8(&type) || type != 0 || !list.Prefixed(2, &name)) return {};
  *present = true;
  return std::string(name.Rest().begin(), name.Rest().end());
}

// The X25519 share the client's token is keyed with: its X25519 share, else the X25519 half of
// its hybrid share.
std::optional<Bytes> X25519ShareOf(const ClientHello& ch) {
  const Extension* ks = ch.Find(kExtKeyShare);
  if (!ks) return std::nullopt;
  auto shares = ParseKeySharesBody(ks->data);
  if (!shares) return std::nullopt;
  for (const auto& e : *shares) {
    if (e.group == kGroupX25519 && e.share.size() == 32) return e.share;
  }
  for (const auto& e : *shares) {
    if (e.group == kGroupX25519MLKEM768 && e.share.size() > 32) return Bytes(e.share.end() - 32, e.share.end());
  }
  return std::nullopt;
}

}  // namespace

const Error& ErrRealityNotAuthenticated() {
  static const Error e = Error::New("reality: client not authenticated");
  return e;
}

Status InitRealityServerCertificate(RealityServerConfig& cfg) {
  if (!cfg.clock) return Fail(ca::ErrNoClock());
  std::time_t now = ca::Now(cfg.clock);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return Fail("reality: cannot make the certificate key");
  cfg.cert_key = ca::AdoptPKey(key);
  X509* raw = X509_new();
  if (!raw) return Fail("reality: cannot make the certificate");
  ca::X509Ptr x = ca::AdoptX509(raw);
  // No names and no extensions: the client checks only the key and the signature field.
  if (X509_set_version(x.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0) != 1 ||
      !X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 365, 0, &now) || X509_set_pubkey(x.get(), key) != 1 ||
      X509_sign(x.get(), key, nullptr) <= 0) {
    return Fail("reality: cannot make the certificate");
  }
  cfg.cert_template = ca::DER(x);
  if (cfg.cert_template.size() <= kSignatureLen) return Fail("reality: cannot make the certificate");
  return Ok();
}

Result<Bytes> AuthenticateRealityHello(const RealityServerConfig& cfg, const ClientHello& ch,
                                       std::span<const uint8_t> raw) {
  bool has_name = false;
  const std::string name = ServerNameOf(ch, &has_name);
  if (!cfg.server_names.contains(has_name ? name : std::string())) {
    return Fail(NotAuthenticated("server name not served"));
  }
  if (ch.session_id.size() != 32 || raw.size() < kSessionIdOffset + 32) {
    return Fail(NotAuthenticated("no 32-byte session id"));
  }
  auto share = X25519ShareOf(ch);
  if (!share) return Fail(NotAuthenticated("no X25519 key share"));
  PKey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, cfg.private_key.data(), 32), EVP_PKEY_free);
  if (!priv) return Fail(NotAuthenticated("bad private key"));
  auto shared = X25519(priv.get(), *share);
  if (!shared) return Fail(NotAuthenticated("bad key share"));
  const EVP_MD* md = EVP_sha256();
  std::span<const uint8_t> random(ch.random);
  static constexpr std::string_view kInfo = "REALITY";
  Bytes auth = HkdfExpand(md, HkdfExtract(md, random.first(20), *shared),
                          {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()}, 32);
  auto gcm = crypto::aead::NewAesGcm(auth);
  if (!gcm) return Fail(gcm.error());
  // The token is sealed over the hello with its session id zeroed.
  Bytes aad(raw.begin(), raw.end());
  std::memset(aad.data() + kSessionIdOffset, 0, 32);
  uint8_t plain[16];
  auto n = (*gcm)->Open(random.data() + 20, ch.session_id, plain, aad);
  if (!n || *n != 16) return Fail(NotAuthenticated("session id does not open"));
  std::array<uint8_t, 8> sid;
  std::memcpy(sid.data(), plain + 8, 8);
  if (!cfg.short_ids.contains(sid)) return Fail(NotAuthenticated("short id not served"));
  if (cfg.max_time_diff.count() != 0) {  // a negative limit lets no client in
    if (!cfg.clock) return Fail(NotAuthenticated("no clock"));
    // Bytes 3 to 7 hold the low 40 bits of the client's Unix seconds (0 to 2 its version): the
    // client's time is the one with those bits nearest to ours.
    uint64_t low = 0;
    for (int i = 3; i < 8; ++i) low = low << 8 | plain[i];
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.clock->WallNow().time_since_epoch());
    const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    constexpr int64_t kSpan = int64_t{1} << 40;
    int64_t t = (now_s & ~(kSpan - 1)) | static_cast<int64_t>(low);
    if (t - now_s > kSpan / 2) t -= kSpan;
    if (now_s - t > kSpan / 2) t += kSpan;
    auto diff = now - std::chrono::nanoseconds(std::chrono::seconds(t));
    if (diff < std::chrono::nanoseconds::zero()) diff = -diff;
    if (diff > cfg.max_time_diff) return Fail(NotAuthenticated("client clock too far off"));
  }
  return auth;
}

Result<ca::KeyPair> RealityCertificate(const RealityServerConfig& cfg, std::span<const uint8_t> auth_key) {
  if (!cfg.cert_key || cfg.cert_template.size() <= kSignatureLen) {
    return Fail("reality: no certificate template");
  }
  uint8_t pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(cfg.cert_key.get(), pub, &len) != 1 || len != 32) {
    return Fail("reality: certificate key has no raw public key");
  }
  Bytes der = cfg.cert_template;
  const Bytes mac = Hmac(EVP_sha512(), auth_key, {pub, 32});
  std::memcpy(der.data() + der.size() - kSignatureLen, mac.data(), kSignatureLen);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Fail("reality: certificate does not parse");
  return ca::KeyPair{{ca::AdoptX509(x)}, cfg.cert_key};
}

}  // namespace orvane::component::tls::client
