/*
 * Brings a client profile into a form the transport can use and settles the data cipher with the
 * server. Prepare is the entry point: it normalizes the text fields in place, has Validate check
 * them, then decodes the control channel key into bytes. The two Decode functions yield the
 * 256-byte keys that the control cryptors require. NegotiateCipher and OfferedCipher work on the
 * prepared cipher, but normalize the data cipher list and the fallback themselves, because Prepare
 * leaves those as written.
 */
#include "transport/openvpn/config.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>

#include "common/bytes/hex.h"
#include "common/strings/strings.h"

namespace orvane::transport::openvpn {

namespace {

bool Blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

struct PemBlock {
  std::string name;
  Bytes data;
};
// The first well-formed PEM block of the text.
std::optional<PemBlock> FirstPem(std::string_view text) {
  // The BIO reads the caller's text in place, so the block's bytes are copied into out before
  // anything is freed. The three pointers start as null, which OPENSSL_free accepts, so the
  // cleanup also serves a failed read. The block's name is not judged here; a caller that needs a
  // certain kind compares it.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PemBlock> out;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out = PemBlock{name, Bytes(data, data + len)};
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

// Validate's error messages list these entries by index, so a change to either array has to be
// carried over there.
constexpr const char* kCiphers[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "AES-128-CBC",
                                    "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr const char* kDigests[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

}  // namespace

// Folds the IPv4 and client spellings into udp or tcp. Other values, such as udp6, pass through in
// lower case, so that Validate can refuse them by name.
std::string NormalizeProto(std::string_view s) {
  std::string p = strings::ToLower(strings::TrimSpace(s));
  if (p.empty() || p == "udp" || p == "udp4") return "udp";
  if (p == "tcp" || p == "tcp4" || p == "tcp-client" || p == "tcp4-client") return "tcp";
  return p;
}
std::string NormalizeCipher(std::string_view s) {
  std::string c = strings::ToUpper(std::string(strings::TrimSpace(s)));
  if (c.empty()) return "AES-128-GCM";
  if (c == "AES-CBC") return "AES-128-CBC";
  return c;
}
std::string NormalizeAuth(std::string_view s) {
  std::string a = strings::ToUpper(std::string(strings::TrimSpace(s)));
  // OpenVPN's own default digest, so that a CBC or tls-auth profile without `auth` meets a server
  // that does not name one either.
  if (a.empty()) return "SHA1";
  if (a == "SHA-1") return "SHA1";
  return a;
}
std::string NormalizeCompLZO(std::string_view s) {
  std::string c = strings::ToLower(strings::TrimSpace(s));
  if (c == "yes" || c == "adaptive") return "yes";
  return c;
}
// Compares exactly, so the name has to be normalized first: aes-256-gcm in lower case is not
// found.
bool IsSupportedCipher(std::string_view c) {
  return std::find(std::begin(kCiphers), std::end(kCiphers), c) != std::end(kCiphers);
}
bool IsAEADCipher(std::string_view c) {
  return c == "AES-128-GCM" || c == "AES-192-GCM" || c == "AES-256-GCM" ||
         c == "CHACHA20-POLY1305";
}
// The length is in bytes. Names not listed here get 16, unknown ones included, so the cipher has
// to be checked beforehand.
size_t CipherKeyLength(std::string_view c) {
  if (c == "AES-256-CBC" || c == "AES-256-GCM" || c == "CHACHA20-POLY1305") return 32;
  if (c == "AES-192-CBC" || c == "AES-192-GCM") return 24;
  return 16;
}

// The order matters: Validate compares with exact lower-case or upper-case names, so it would
// refuse UDP or sha256 before normalization. Keys are decoded last, when at most one of the three
// control channel protections is known to be set. A failure leaves the fields normalized so far as
// they are.
Status ClientConfig::Prepare() {
  remote_host = std::string(strings::TrimSpace(remote_host));
  proto = NormalizeProto(proto);
  if (dev.empty()) dev = "tun";
  dev = strings::ToLower(strings::TrimSpace(dev));
  cipher = NormalizeCipher(cipher);
  auth = NormalizeAuth(auth);
  comp_lzo = NormalizeCompLZO(comp_lzo);
  if (auto s = Validate(); !s) return s;
  if (!Blank(tls_auth)) {
    auto k = DecodeStaticKey(tls_auth);
    if (!k) return Fail(Errorf("parse tls-auth key: %w", k.error()));
    tls_auth_key = std::move(*k);
  }
  if (!Blank(tls_crypt)) {
    auto k = DecodeStaticKey(tls_crypt);
    if (!k) return Fail(Errorf("parse tls-crypt key: %w", k.error()));
    tls_crypt_key = std::move(*k);
  }
  if (!Blank(tls_crypt_v2)) {
    auto k = DecodeTLSCryptV2ClientKey(tls_crypt_v2);
    if (!k) return Fail(Errorf("parse tls-crypt-v2 client key: %w", k.error()));
    tls_crypt_v2_key = std::move(k->key);
    tls_crypt_v2_wrapped = std::move(k->wrapped);
  }
  return Ok();
}

Status ClientConfig::Validate() const {
  if (remote_host.empty() || remote_port == 0)
    return Fail("openvpn config requires remote host and port");
  if (dev != "tun") return Fail(Errorf("unsupported openvpn dev %q: only dev tun is supported", dev));
  if (proto != "udp" && proto != "tcp")
    return Fail(Errorf("unsupported openvpn proto %q: only udp and tcp are supported", proto));
  if (!IsSupportedCipher(cipher)) {
    return Fail(Errorf("unsupported openvpn cipher %q: only %s, %s, %s, %s, %s, %s and %s are supported",
                       cipher, kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4],
                       kCiphers[5], kCiphers[6]));
  }
  if (std::find(std::begin(kDigests), std::end(kDigests), auth) == std::end(kDigests)) {
    return Fail(Errorf("unsupported openvpn auth %q: only %s, %s, %s, %s and %s are supported", auth,
                       kDigests[0], kDigests[1], kDigests[2], kDigests[3], kDigests[4]));
  }
  if (key_direction != "" && key_direction != "0" && key_direction != "1") {
    return Fail(Errorf("unsupported openvpn key-direction %q: only '1' and '0' are supported",
                       key_direction));
  }
  // Together with the next check this leaves at most one control channel protection. Text of
  // blanks counts as not set, here and in Prepare.
  if (!Blank(tls_auth) && !Blank(tls_crypt))
    return Fail("openvpn tls-auth and tls-crypt are mutually exclusive");
  if (!Blank(tls_crypt_v2) && (!Blank(tls_auth) || !Blank(tls_crypt)))
    return Fail("openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt");
  if (Blank(ca)) return Fail(Errorf("openvpn config requires inline <%s> block", "ca"));
  if (!FirstPem(ca)) return Fail("inline <ca> block is not PEM");
  const bool has_cert = !Blank(cert), has_key = !Blank(key);
  // A certificate is of no use without its private key, so one alone is an error even if a
  // username is given. With both present the username is optional.
  if (has_cert != has_key)
    return Fail("openvpn cert and key must both be set when using client certificate auth");
  if (has_cert) {
    if (!FirstPem(cert)) return Fail("inline <cert> block is not PEM");
    if (!FirstPem(key)) return Fail("inline <key> block is not PEM");
  } else if (Blank(username)) {
    return Fail("openvpn requires either cert+key or username (auth-user-pass)");
  }
  if (ping_interval.count() < 0) return Fail("openvpn ping interval must be positive");
  if (ping_restart.count() < 0) return Fail("openvpn ping restart must be positive");
  if (transition_window.count() < 0) return Fail("openvpn transition window must be non-negative");
  return Ok();
}

std::string ClientConfig::OfferedCipher() const {
  return data_ciphers.empty() ? cipher : NormalizeCipher(data_ciphers.front());
}

// Picks the data cipher from what the server pushed. With nothing pushed the configured cipher
// stays. A local data_ciphers list limits the choice to common entries; without one, a single
// pushed cipher counts before a pushed list.
Result<std::string> ClientConfig::NegotiateCipher(const std::vector<std::string>& pushed_list,
                                                  const std::string& pushed_cipher) const {
  if (pushed_list.empty() && pushed_cipher.empty()) return cipher;
  if (!data_ciphers.empty()) {
    std::vector<std::string> server = pushed_list;
    if (server.empty()) server = {pushed_cipher};
    // The server's order decides. If it pushes AES-256-GCM then AES-128-GCM and the client lists
    // them the other way round, the result is AES-256-GCM.
    for (const auto& s : server) {
      const std::string ns = NormalizeCipher(s);
      for (const auto& c : data_ciphers) {
        if (NormalizeCipher(c) == ns) return ns;
      }
    }
    if (!fallback_cipher.empty()) return NormalizeCipher(fallback_cipher);
    auto list = [](const std::vector<std::string>& v) {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
      return s + "]";
    };
    return Fail(Errorf("no common data cipher between client %s and server %s", list(data_ciphers),
                       list(server)));
  }
  // Without a local list, a pushed cipher equal to the configured one is taken at once. If it
  // differs, a configured fallback goes before the server's choice, which otherwise has to be
  // supported.
  if (!pushed_cipher.empty()) {
    const std::string c = NormalizeCipher(pushed_cipher);
    if (c == cipher) return c;
    if (!fallback_cipher.empty()) return NormalizeCipher(fallback_cipher);
    if (IsSupportedCipher(c)) return c;
    return Fail(Errorf("server pushed unsupported cipher %q", pushed_cipher));
  }
  for (const auto& s : pushed_list) {
    if (IsSupportedCipher(NormalizeCipher(s))) {
      if (!fallback_cipher.empty()) return NormalizeCipher(fallback_cipher);
      return NormalizeCipher(s);
    }
  }
  // Reached when no pushed entry is supported; the configured cipher is then kept rather than
  // reporting an error.
  return cipher;
}

std::string ClientConfig::RemoteAddress() const {
  std::string h = remote_host;
  // A colon marks an IPv6 literal, which needs brackets so that the port's colon can be told
  // apart.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(remote_port);
}

// Joins the hex lines of the key text and decodes them as one string, so the line length does not
// matter: 16 lines of 32 digits make 512 digits, which are 256 bytes.
Result<Bytes> DecodeStaticKey(std::string_view text) {
  std::string hex;
  size_t pos = 0;
  // The bound includes text.size(), where substr still gives a valid empty line. A last line
  // without a newline sets pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = std::string(strings::TrimSpace(text.substr(pos, nl - pos)));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("-----BEGIN OpenVPN Static key", 0) == 0) continue;
    if (line.rfind("-----END OpenVPN Static key", 0) == 0) continue;
    hex += line;
  }
  bytes::HexError bad;
  auto decoded = bytes::HexDecode(hex, &bad);
  if (!decoded) return Fail(Error::New(bad.Text()));
  Bytes out(decoded->begin(), decoded->end());
  if (out.size() != 256)
    return Fail(Errorf("invalid static key length %d, expected 256 bytes", out.size()));
  return out;
}

// The block holds the 256-byte client key followed by the wrapped key, whose length is whatever
// remains: 600 bytes split into 256 and 344. Exactly 256 bytes are refused, since NewTLSCryptV2
// does not accept an empty wrapped key.
Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view pem) {
  auto b = FirstPem(pem);
  if (!b || b->name != "OpenVPN tls-crypt-v2 client key") return Fail("invalid tls-crypt-v2 client PEM");
  if (b->data.size() <= 256) return Fail("tls-crypt-v2 client PEM missing wrapped key");
  TLSCryptV2ClientKey k;
  k.key.assign(b->data.begin(), b->data.begin() + 256);
  k.wrapped.assign(b->data.begin() + 256, b->data.end());
  return k;
}

}  // namespace orvane::transport::openvpn
