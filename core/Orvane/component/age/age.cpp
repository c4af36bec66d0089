/*
 * Opens age-encrypted, ASCII-armored configuration text with a list of secret keys, and hands text
 * without the armor header back unchanged. DecryptBytes drives the work: it parses the identities,
 * removes the armor, splits the binary data into header and payload, and lets each identity try
 * each stanza until one yields the file key. That key first proves the header through its MAC and
 * then decrypts the payload chunk by chunk. Header fields are views into the dearmored buffer, so
 * that buffer has to live until decryption ends.
 */
#include "component/age/age.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>

#include "common/base64/base64.h"
#include "common/crypto/bech32/bech32.h"
#include "component/age/primitives.h"

namespace orvane::component::age {
namespace {

using prim::AsBytes;
using prim::Bytes;
using prim::Span;

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kHybridInfo = "age-encryption.org/mlkem768x25519";
constexpr size_t kFileKeySize = 16;
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = 16;

// ---- base64 --------------------------------------------------------------------------------

// Canonical base64 only (no line breaks inside): padded selects the standard padded form, else the
// unpadded form.
std::optional<Bytes> B64Decode(std::string_view s, bool padded) {
  // Line breaks are refused before decoding, so the result does not depend on how the decoder
  // treats them.
  if (s.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  auto r = base64::Decode((padded ? base64::kStdEncoding : base64::kRawStdEncoding).Strict(), s);
  if (!r) return std::nullopt;
  return Bytes(r->begin(), r->end());
}

// ---- identities ----------------------------------------------------------------------------

class X25519Identity : public Identity {
 public:
  // The public key is derived once, as every Unwrap needs it for the salt. The body reads secret_,
  // since the parameter has been moved from by then.
  explicit X25519Identity(Bytes secret) : secret_(std::move(secret)) {
    auto pub = prim::X25519Base(secret_);
    public_.assign(pub.begin(), pub.end());
  }
  // Wipes the secret held by this object. Unlike a plain memset before the memory is released,
  // this call is not optimised away.
  ~X25519Identity() override { OPENSSL_cleanse(secret_.data(), secret_.size()); }

  // Three outcomes matter to DecryptBytes: an empty result means the stanza is for someone else
  // and the search goes on, a failure means it is malformed and ends the whole decryption, and
  // other bytes are the file key.
  Result<Bytes> Unwrap(const Stanza& s) const override {
    if (s.type != "X25519") return Bytes{};
    if (s.args.size() != 1) return Fail("invalid X25519 recipient block");
    auto share = B64Decode(s.args[0], false);
    if (!share || share->size() != 32) return Fail("invalid X25519 recipient block");
    // The body is the 16-byte file key sealed with a 16-byte tag, so exactly 32 bytes.
    if (s.body.size() != kFileKeySize + kTagSize) return Fail("invalid X25519 recipient block");
    auto shared = prim::X25519(secret_, *share);
    if (!shared) return Fail("invalid X25519 recipient");
    // The salt is the share from the stanza followed by our own public key, in that order.
    // Swapping them gives another key, and every stanza would then look as if it were meant for
    // another recipient.
    Bytes salt = *share;
    salt.insert(salt.end(), public_.begin(), public_.end());
    Bytes key = prim::Hkdf(salt, *shared, AsBytes(kX25519Label), 32);
    // The nonce is constant; what varies is the key, which depends on the share of this stanza
    // through the salt and the shared secret.
    Bytes nonce(12, 0);
    auto file_key = prim::Open(key, nonce, s.body);
    if (!file_key) return Bytes{};  // wrapped for another recipient
    return *file_key;
  }

 private:
  Bytes secret_;
  Bytes public_;
};

class HybridIdentity : public Identity {
 public:
  explicit HybridIdentity(prim::HybridKey key) : key_(std::move(key)) {}

  // Keeps the same contract as the X25519 identity: empty for a stanza that is not ours, failure
  // for a malformed one. Key derivation takes place inside HpkeOpen, so no salt or nonce is built
  // here.
  Result<Bytes> Unwrap(const Stanza& s) const override {
    if (s.type != "mlkem768x25519") return Bytes{};
    if (s.args.size() != 1) return Fail("invalid mlkem768x25519 recipient block");
    auto enc = B64Decode(s.args[0], false);
    if (!enc || enc->size() != 1120 || s.body.size() != kFileKeySize + kTagSize) {
      return Fail("invalid mlkem768x25519 recipient block");
    }
    auto file_key = prim::HpkeOpen(key_, *enc, AsBytes(kHybridInfo), s.body);
    if (!file_key) return Bytes{};  // wrapped for another recipient
    return *file_key;
  }

 private:
  prim::HybridKey key_;
};

// The type is chosen by comparing the whole prefix, so the shorter one does not also catch keys of
// the longer one. Both carry 32 bytes: the first uses them as the secret itself, the second as a
// seed from which the key pair is made.
Result<IdentityPtr> ParseIdentity(std::string_view line) {
  auto d = crypto::bech32::Decode(line);
  if (!d) return Fail(Errorf("malformed secret key: %v", d.error()));
  if (d->hrp == "AGE-SECRET-KEY-") {
    if (d->data.size() != 32) return Fail("malformed secret key: incorrect length");
    return IdentityPtr(std::make_shared<X25519Identity>(d->data));
  }
  if (d->hrp == "AGE-SECRET-KEY-PQ-") {
    if (d->data.size() != 32) return Fail("malformed secret key: incorrect length");
    auto key = prim::HybridKeyFromSeed(d->data);
    if (!key) return Fail(key.error());
    return IdentityPtr(std::make_shared<HybridIdentity>(std::move(*key)));
  }
  return Fail(Errorf("malformed secret key: unknown type %q", d->hrp));
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    uint32_t cp;
    // The leading bits of the first byte give n, the number of continuation bytes, and the first
    // bits of the code point. A stray continuation byte matches none of the patterns.
    if ((c >> 5) == 6) {
      n = 1, cp = c & 0x1f;
    } else if ((c >> 4) == 14) {
      n = 2, cp = c & 0x0f;
    } else if ((c >> 3) == 30) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The smallest code point that needs n continuation bytes; anything lower is an overlong form.
    // C0 AF decodes to 0x2F, which is below 0x80, and is refused. Surrogates and values above
    // 0x10FFFF fail here too.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// ---- header --------------------------------------------------------------------------------

struct Header {
  std::vector<Identity::Stanza> stanzas;
  // This and payload are views into the data given to ParseHeader and must not outlive it.
  std::string_view mac_input;  // everything up to and including "---"
  Bytes mac;
  std::string_view payload;
};

Result<Header> ParseHeader(std::string_view data) {
  Header h;
  // Returns the line without its line feed and moves pos past it. A line that is not ended by a
  // line feed counts as missing, and pos then stays where it was.
  auto next_line = [&](size_t& pos) -> std::optional<std::string_view> {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = data.substr(pos, nl - pos);
    pos = nl + 1;
    return line;
  };
  if (data.substr(0, kIntro.size()) != kIntro) return Fail("unexpected intro");
  size_t pos = kIntro.size();
  for (;;) {
    size_t line_start = pos;
    auto line = next_line(pos);
    if (!line) return Fail("unexpected end of header");
    if (line->substr(0, 4) == "--- ") {
      // Stops after the three dashes, since the MAC that follows on the same line cannot cover
      // itself.
      h.mac_input = data.substr(0, line_start + 3);
      auto mac = B64Decode(line->substr(4), false);
      if (!mac || mac->size() != 32) return Fail("malformed closing line");
      h.mac = *mac;
      h.payload = data.substr(pos);
      break;
    }
    if (line->substr(0, 3) != "-> ") return Fail("malformed stanza opening line");
    Identity::Stanza st;
    std::string_view rest = line->substr(3);
    bool first = true;
    // The test of first makes an empty rest enter the loop once and fail there, so a stanza always
    // has a type. "-> X25519 abc" gives the type X25519 and one argument; double and trailing
    // spaces are refused.
    while (!rest.empty() || first) {
      size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (arg.empty()) return Fail("malformed stanza opening line");
      for (char c : arg) {
        // Printable ASCII without the space. Bytes from 0x80 up fail whether char is signed, when
        // they are negative, or unsigned.
        if (c < 33 || c > 126) return Fail("malformed stanza opening line");
      }
      if (first)
        st.type = std::string(arg);
      else
        st.args.emplace_back(arg);
      first = false;
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
      if (rest.empty()) return Fail("malformed stanza opening line");
    }
    std::string body;
    // A line of 64 characters says that more follows, and the first shorter one ends the body. A
    // 32-byte body takes 43 characters and so one line; a 48-byte body fills 64 exactly and needs
    // an empty line after it.
    for (;;) {
      auto b = next_line(pos);
      if (!b) return Fail("unexpected end of header");
      if (b->size() > 64) return Fail("malformed body line");
      body += *b;
      if (b->size() < 64) break;
    }
    auto decoded = B64Decode(body, false);
    if (!decoded) return Fail("malformed body line");
    st.body = std::move(*decoded);
    h.stanzas.push_back(std::move(st));
  }
  if (h.stanzas.empty()) return Fail("no recipients");
  return h;
}

// ---- armor ---------------------------------------------------------------------------------

Result<Bytes> Dearmor(std::string_view text) {
  auto fail = [](std::string_view why) { return Fail(Errorf("armor: %s", why)); };
  // The caller must have checked that the text starts with the armor header; it is skipped here
  // without another look.
  std::string_view rest = text.substr(kArmorHeader.size());
  if (rest.substr(0, 2) == "\r\n")
    rest.remove_prefix(2);
  else if (rest.substr(0, 1) == "\n")
    rest.remove_prefix(1);
  else
    return fail("invalid header line");
  std::string b64;
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return fail("missing footer");
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(nl + 1);
    if (line == kArmorFooter) break;
    if (line.size() > 64) return fail("line too long");
    // Base64 takes four characters for three bytes, and the extra hundredth and 4096 leave room
    // for the header and the chunk tags. Checking before each append keeps the buffer from growing
    // with an oversized input.
    if (b64.size() > (kMaxPlaintextSize / 3 + kMaxPlaintextSize / 100) * 4 + 4096) {
      return Fail(Errorf("plain text larger than %d bytes", kMaxPlaintextSize));
    }
    b64 += line;
    if (line.size() < 64) {
      // The last data line; the footer must follow.
      size_t fnl = rest.find('\n');
      // When the footer ends the text without a line feed, fnl is npos: substr takes all that
      // remains and rest becomes empty.
      std::string_view footer = rest.substr(0, fnl);
      if (!footer.empty() && footer.back() == '\r') footer.remove_suffix(1);
      if (footer != kArmorFooter) return fail("missing footer");
      rest = fnl == std::string_view::npos ? std::string_view() : rest.substr(fnl + 1);
      break;
    }
  }
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return fail("trailing data after footer");
  }
  // The armor uses padded base64, while the fields inside the header are unpadded.
  auto out = B64Decode(b64, true);
  if (!out) return fail("invalid base64");
  return *out;
}

// ---- payload -------------------------------------------------------------------------------

Result<std::string> DecryptPayload(Span file_key, std::string_view payload) {
  if (payload.size() < 16) return Fail("failed to read nonce");
  // The first 16 bytes are the salt for the payload key, not the nonce of a chunk; those are built
  // in the loop.
  Span nonce = AsBytes(payload.substr(0, 16));
  Bytes key = prim::Hkdf(nonce, file_key, AsBytes("payload"), 32);
  std::string_view ct = payload.substr(16);
  // Each chunk of up to 64 KiB carries a 16-byte tag, so the bound allows for one tag per chunk.
  // It refuses oversized input before any decryption.
  if (ct.size() > kMaxPlaintextSize + (kMaxPlaintextSize / kChunkSize + 1) * kTagSize) {
    return Fail(Errorf("plain text larger than %d bytes", kMaxPlaintextSize));
  }
  std::string out;
  uint64_t counter = 0;
  for (;;) {
    size_t take = std::min(ct.size(), kChunkSize + kTagSize);
    std::string_view chunk = ct.substr(0, take);
    ct.remove_prefix(take);
    bool last = ct.empty();
    uint8_t n[12] = {};
    // Bytes 3 to 10 hold the chunk number, highest byte first, and byte 11 marks the last chunk.
    // Chunk 258 has n[9] = 1 and n[10] = 2. Since number and mark are part of the nonce, chunks
    // that are reordered, or a payload cut at a chunk border, fail to authenticate.
    for (int i = 0; i < 8; ++i) n[3 + i] = static_cast<uint8_t>(counter >> (8 * (7 - i)));
    n[11] = last ? 1 : 0;
    auto pt = prim::Open(key, Span(n, 12), AsBytes(chunk));
    if (!pt) return Fail("failed to decrypt and authenticate payload chunk");
    // An empty last chunk is allowed only as the sole chunk, which is how an empty plain text is
    // stored.
    if (last && pt->empty() && counter > 0) return Fail("last chunk is empty");
    out.append(reinterpret_cast<const char*>(pt->data()), pt->size());
    if (out.size() > kMaxPlaintextSize) {
      return Fail(Errorf("plain text larger than %d bytes", kMaxPlaintextSize));
    }
    // Text leaves this function only after the chunk marked as last has opened; on a failure the
    // part already decrypted is dropped.
    if (last) return out;
    ++counter;
  }
}

}  // namespace

Result<std::vector<IdentityPtr>> ParseIdentities(std::string_view text) {
  std::vector<IdentityPtr> ids;
  int n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counts blank and comment lines too, so the number in the error matches the line in the text.
    ++n;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Checked before comments are skipped, so a broken byte inside a comment also refuses the
    // text.
    if (!ValidUtf8(line)) return Fail("identities file is not valid UTF-8");
    if (line.empty() || line.front() == '#') continue;
    auto id = ParseIdentity(line);
    if (!id) return Fail(Errorf("error at line %d: %v", n, id.error()));
    ids.push_back(std::move(*id));
  }
  if (ids.empty()) return Fail("no identities found");
  return ids;
}

Error VeritySecretKeys(const std::vector<std::string>& texts) {
  // An empty list passes, but a text without a single key fails, as ParseIdentities reports it.
  // The keys are parsed and then dropped.
  for (const auto& t : texts) {
    auto ids = ParseIdentities(t);
    if (!ids) return ids.error();
  }
  return Error();
}

Result<std::string> DecryptBytes(std::string_view payload,
                                 const std::vector<std::string>& identities) {
  // Text without the armor header counts as plain and is returned before the identities are looked
  // at, so bad keys cause no error here.
  if (payload.size() < kArmorHeader.size() ||
      payload.substr(0, kArmorHeader.size()) != kArmorHeader) {
    return std::string(payload);
  }
  std::vector<IdentityPtr> ids;
  for (const auto& t : identities) {
    auto parsed = ParseIdentities(t);
    if (!parsed) return Fail(parsed.error());
    ids.insert(ids.end(), parsed->begin(), parsed->end());
  }
  if (ids.empty()) return Fail("no identities specified");
  // raw owns the bytes that data and the views in header point to, so it has to stay in scope
  // until DecryptPayload returns.
  auto raw = Dearmor(payload);
  if (!raw) return Fail(Errorf("failed to read header: %w", raw.error()));
  std::string_view data(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto header = ParseHeader(data);
  if (!header) return Fail(Errorf("failed to read header: %w", header.error()));

  std::optional<Bytes> file_key;
  for (const auto& id : ids) {
    for (const auto& st : header->stanzas) {
      auto k = id->Unwrap(st);
      if (!k) return Fail(k.error());
      // The first stanza that opens wins. This break leaves only the stanza loop; the check below
      // it ends the search over identities.
      if (!k->empty()) {
        file_key = std::move(*k);
        break;
      }
    }
    if (file_key) break;
  }
  if (!file_key) return Fail("no identity matched any of the recipients");
  if (file_key->size() != kFileKeySize) return Fail("invalid file key");

  // The MAC key comes from the file key, so the header can be verified only after unwrapping, and
  // this is done before any payload is decrypted. ParseHeader has ensured that the stored MAC has
  // the 32 bytes compared here, and the comparison takes the same time wherever the two differ.
  Bytes hmac_key = prim::Hkdf({}, *file_key, AsBytes("header"), 32);
  auto mac = prim::HmacSha256(hmac_key, AsBytes(header->mac_input));
  if (CRYPTO_memcmp(mac.data(), header->mac.data(), 32) != 0) return Fail("bad header MAC");
  return DecryptPayload(*file_key, header->payload);
}

}  // namespace orvane::component::age
