/*
 * Runs the server side of a TLS 1.3 handshake and makes the session tickets that later connections
 * resume from. OnData reassembles messages per encryption level and passes them on by state: the
 * ClientHello step makes the choices, derives the secrets and emits the server's whole flight at
 * once, and the later steps check what the client answers. The steps are tied together by
 * transcript_: signatures, MACs and secrets hash it as it stands at that moment, so moving an
 * append changes the keys. expect_ names the next client message, and Refuse records the alert for
 * a failure. TicketKeeper is shared between connections and guards its record of early-data use
 * with a mutex.
 */
#include "component/tls/client/quic_server_handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>

#include "common/bytes/endian.h"
#include "component/tls/client/ech.h"

namespace orvane::component::tls::client {

namespace {

// Frames a handshake message as one type byte, a 24-bit length and the body. A 300-byte body gets
// the length bytes 00 01 2c and makes a 304-byte message.
Bytes Message(uint8_t type, std::span<const uint8_t> body) {
  Writer w;
  w.U8(type);
  w.U24(static_cast<uint32_t>(body.size()));
  w.Put(body);
  return w.Take();
}

// Reads a list of 16-bit values whose length field is prefix bytes wide. A missing extension and a
// malformed one both give an empty list, so the caller sees "nothing offered" rather than an
// error.
std::vector<uint16_t> List16(const ClientHello& h, uint16_t ext, int prefix, int item_bytes = 2) {
  std::vector<uint16_t> out;
  const Extension* e = h.Find(ext);
  if (!e) return out;
  Reader r(e->data), list;
  if (!r.Prefixed(prefix, &list)) return out;
  if (item_bytes == 2) {
    uint16_t v;
    while (list.U16(&v)) out.push_back(v);
  }
  return out;
}

// What this server accepts in a client's CertificateVerify.
const std::vector<uint16_t> kClientSignatureSchemes = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807};

Result<std::vector<ca::X509Ptr>> ParseChain(const std::vector<Bytes>& der) {
  std::vector<ca::X509Ptr> chain;
  for (const auto& d : der) {
    const unsigned char* p = d.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    // d2i_X509 moves p past what it parsed, so comparing p with the end refuses trailing bytes
    // after the certificate. X509_free accepts null, which lets both failures share this branch.
    if (!x || p != d.data() + d.size()) {
      X509_free(x);
      return Fail("tls: failed to parse certificate from client");
    }
    chain.push_back(ca::AdoptX509(x));
  }
  return chain;
}

// Writes the extensions in the order given, under a 2-byte total length that is filled in by
// Close. An empty list still yields the two zero bytes that a message without extensions needs.
Bytes ExtensionBlock(const std::vector<std::pair<uint16_t, Bytes>>& exts) {
  Writer w;
  size_t at = w.Open(2);
  for (const auto& [type, data] : exts) {
    w.U16(type);
    w.PutPrefixed(2, data);
  }
  w.Close(at, 2);
  return w.Take();
}

}  // namespace

constexpr size_t kTicketNonce = 12, kTicketTag = 16;
// How far the client's idea of a ticket's age may stray from the server's before its early data
// is refused (the clock granularity here is a second).
constexpr int64_t kTicketAgeSkewMs = 10000;

TicketKeeper::TicketKeeper(clock::ClockPtr clock, uint32_t lifetime_seconds)
    : clock_(std::move(clock)), lifetime_(lifetime_seconds), key_(32) {
  RandomBytes(key_);
}

// The result is laid out as nonce (12), ciphertext (as long as the plaintext), tag (16), so 100
// bytes of state become a 128-byte ticket. Open relies on the same layout.
Bytes TicketKeeper::Seal(std::span<const uint8_t> plain) const {
  Bytes out(kTicketNonce + plain.size() + kTicketTag);
  RandomBytes(std::span(out).first(kTicketNonce));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The nonce is read from the front of out, so it has to be filled with random bytes before this
  // call. GCM's final step adds no ciphertext, and the tag can be fetched only after it.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + kTicketNonce, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + kTicketNonce + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTicketTag, out.data() + out.size() - kTicketTag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Empty means failure and cannot be mistaken for a ticket, since a sealed one has at least 28
  // bytes.
  return ok ? out : Bytes{};
}

std::optional<Bytes> TicketKeeper::Open(std::span<const uint8_t> ticket) const {
  // Without this check the subtraction below would wrap around for a ticket shorter than 28 bytes.
  if (ticket.size() < kTicketNonce + kTicketTag) return std::nullopt;
  const size_t len = ticket.size() - kTicketNonce - kTicketTag;
  Bytes plain(len);
  Bytes tag(ticket.end() - kTicketTag, ticket.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The tag is set before the final call because that call compares it. Until it succeeds the
  // decrypted bytes are unauthenticated, which is why plain is returned only when the whole chain
  // held.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), ticket.data()) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n, ticket.data() + kTicketNonce, static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTicketTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// The random nonce at the front of the ticket serves as its identity, so the map stays small
// whatever the ticket's size. Lookup and insertion happen under one lock, so of two connections
// racing with the same ticket just one gets true.
bool TicketKeeper::FirstEarlyUse(std::span<const uint8_t> ticket) {
  if (ticket.size() < kTicketNonce) return false;
  const std::time_t now = Now();
  std::lock_guard lock(mu_);
  // Tickets past their lifetime cannot be used again anyway: they need no remembering.
  std::erase_if(used_, [&](const auto& e) { return e.second <= now; });
  // The entry outlives the ticket, because it counts the lifetime from this use and not from the
  // issue. With a lifetime of 86400, a ticket issued at 1000 and used at 5000 expires at 87400,
  // while its entry stays until 91400.
  return used_.emplace(Bytes(ticket.begin(), ticket.begin() + kTicketNonce), now + lifetime_).second;
}

// DecodeTicket reads the fields back in exactly this order and these widths. A change of layout
// needs a new form number, so that tickets in the old form are turned down instead of misread.
Bytes QuicServerHandshake::EncodeTicket(const Ticket& t) {
  Writer w;
  w.U8(1);  // form of the sealed ticket
  w.U16(t.suite);
  // The issue time travels as two 32-bit halves, high half first.
  w.U32(static_cast<uint32_t>(static_cast<uint64_t>(t.issued) >> 32));
  w.U32(static_cast<uint32_t>(static_cast<uint64_t>(t.issued)));
  w.U32(t.age_add);
  w.U32(t.lifetime);
  w.U32(t.max_early_data);
  w.PutPrefixed(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.alpn.data()), t.alpn.size()));
  w.PutPrefixed(1, t.psk);
  w.PutPrefixed(2, t.context);
  return w.Take();
}

std::optional<QuicServerHandshake::Ticket> QuicServerHandshake::DecodeTicket(std::span<const uint8_t> b) {
  Reader r(b);
  Ticket t;
  uint8_t form;
  uint32_t hi, lo;
  Bytes alpn;
  // The || chain runs left to right, which fixes the reading order, and stops at the first field
  // that is cut short. The closing Done() refuses leftover bytes.
  if (!r.U8(&form) || form != 1 || !r.U16(&t.suite) || !r.U32(&hi) || !r.U32(&lo) || !r.U32(&t.age_add) ||
      !r.U32(&t.lifetime) || !r.U32(&t.max_early_data) || !r.PrefixedBytes(1, &alpn) || !r.PrefixedBytes(1, &t.psk) ||
      !r.PrefixedBytes(2, &t.context) || !r.Done()) {
    return std::nullopt;
  }
  // Joins the two halves again: hi = 1 and lo = 2 give 4294967298.
  t.issued = static_cast<std::time_t>(uint64_t{hi} << 32 | lo);
  t.alpn.assign(alpn.begin(), alpn.end());
  return t;
}

QuicServerHandshake::QuicServerHandshake(std::shared_ptr<const QuicServerConfig> cfg, Bytes params,
                                         Bytes early_context)
    : cfg_(std::move(cfg)), params_(std::move(params)), early_context_(std::move(early_context)) {}

Result<std::optional<QuicServerHandshake::Ticket>> QuicServerHandshake::TakeTicket(const ClientHello& ch,
                                                                                   std::span<const uint8_t> raw,
                                                                                   Bytes* sealed,
                                                                                   uint32_t* obfuscated_age) {
  const Extension* psk = ch.Find(kExtPreSharedKey);
  if (!psk) return std::optional<Ticket>{};
  // The binder is a MAC over the hello with its tail cut off, which works only when the binder
  // list is the last thing in the message.
  if (ch.extensions.back().type != kExtPreSharedKey) return Fail("tls: pre_shared_key is not the last extension");
  Reader r(psk->data), ids, binders;
  if (!r.Prefixed(2, &ids) || !r.Prefixed(2, &binders) || !r.Done() || ids.Done() || binders.Done()) {
    return Fail("tls: malformed pre_shared_key");
  }
  // Only the first identity is tried: this server issues one ticket per connection.
  Bytes identity, binder;
  if (!ids.PrefixedBytes(2, &identity) || !ids.U32(obfuscated_age) || !binders.PrefixedBytes(1, &binder)) {
    return Fail("tls: malformed pre_shared_key");
  }
  const auto modes = [&] {
    const Extension* e = ch.Find(kExtPskKeyExchangeModes);
    return e ? e->data : Bytes{};
  }();
  // Only psk_dhe_ke is served: a resumption still makes a fresh key exchange.
  const bool dhe_ok = modes.size() >= 2 && std::find(modes.begin() + 1, modes.end(), 1) != modes.end();
  if (!cfg_->tickets || !dhe_ok) return std::optional<Ticket>{};
  auto plain = cfg_->tickets->Open(identity);
  // A ticket that does not open, for instance one sealed under another key, is no error: the
  // client simply gets a full handshake.
  if (!plain) return std::optional<Ticket>{};
  auto t = DecodeTicket(*plain);
  const SuiteInfo* ts = t ? LookupSuite(t->suite) : nullptr;
  const std::time_t now = cfg_->tickets->Now();
  // A ticket is good from its issue time up to, but not including, issue time plus lifetime. An
  // issue time in the future, as after the clock was set back, also falls back to a full
  // handshake.
  if (!ts || now < t->issued || now - t->issued >= static_cast<std::time_t>(t->lifetime)) return std::optional<Ticket>{};
  // The ticket's own suite when both sides still take it, else another with its hash.
  if (suite_->Md() != ts->Md()) {
    // The key in the ticket is bound to its suite's hash. When the suite picked earlier uses
    // another hash, resuming is possible only by going back to the ticket's suite, which both
    // sides must still accept.
    const bool offered = std::find(ch.cipher_suites.begin(), ch.cipher_suites.end(), t->suite) != ch.cipher_suites.end();
    const bool ours = std::find(cfg_->cipher_suites.begin(), cfg_->cipher_suites.end(), t->suite) != cfg_->cipher_suites.end();
    if (!offered || !ours) return std::optional<Ticket>{};
  }
  // With equal hashes the ticket's suite is still preferred, since early data needs an exact
  // match. If AES-128-GCM was picked and the ticket names ChaCha20-Poly1305, both on SHA-256,
  // suite_ moves to ChaCha20 when both sides list it; otherwise AES-128-GCM stays and the
  // resumption goes on.
  if (std::find(ch.cipher_suites.begin(), ch.cipher_suites.end(), t->suite) != ch.cipher_suites.end() &&
      std::find(cfg_->cipher_suites.begin(), cfg_->cipher_suites.end(), t->suite) != cfg_->cipher_suites.end()) {
    suite_ = ts;
  }
  const EVP_MD* md = suite_->Md();
  const size_t hl = suite_->HashLen();
  // The binders cover the hello up to the binder list.
  const size_t binders_len = 2 + binders.Left() + 1 + binder.size();
  if (binders_len > raw.size()) return Fail("tls: malformed pre_shared_key");
  Bytes early = HkdfExtract(md, {}, t->psk);
  Bytes binder_key = ExpandLabel(md, early, "res binder", Hash(md, {}), hl);
  Bytes want = Hmac(md, ExpandLabel(md, binder_key, "finished", {}, hl), Hash(md, raw.first(raw.size() - binders_len)));
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides;
  // its running time does not depend on where they differ. A wrong binder is a hard failure,
  // unlike a ticket that does not open.
  if (binder.size() != want.size() || CRYPTO_memcmp(binder.data(), want.data(), want.size()) != 0) {
    return Fail("tls: invalid pre-shared key binder");
  }
  *sealed = std::move(identity);
  return t;
}

// Needs suite_ to be set, and covers the messages appended so far, headers included.
Bytes QuicServerHandshake::TranscriptHash() const { return Hash(suite_->Md(), transcript_); }

// Works from the moment the server's flight is built, which is before the client's Finished has
// been checked; a caller that needs a confirmed peer has to look at Complete() as well.
Result<Bytes> QuicServerHandshake::ExportKeyingMaterial(std::span<const uint8_t> label,
                                       std::span<const uint8_t> context, size_t length) const {
  if (exporter_secret_.empty()) return Fail("tls: keying material is not available before the handshake");
  // TLS 1.3 puts the 6-byte prefix "tls13 " before a label whose total is limited to 255 bytes,
  // which leaves 249.
  if (label.size() > 249) return Fail("tls: exporter label too long");
  // HKDF can expand to at most 255 hash blocks, for example 8160 bytes with SHA-256.
  if (length > 255 * suite_->HashLen()) return Fail("tls: exporter length too large");
  return tls::client::ExportKeyingMaterial(suite_->Md(), exporter_secret_, label, context, length);
}

// Input may be split or joined at arbitrary points. Complete messages are handled in order and the
// unfinished rest waits for the next call. Output gathered in a call is dropped if a later message
// in the same call fails.
Result<QuicHandshakeOutput> QuicServerHandshake::OnData(QuicLevel level, std::span<const uint8_t> data) {
  QuicHandshakeOutput out;
  // Each level has its own byte stream, so a partial message at one level must not be joined with
  // bytes from another.
  Bytes& buf = buf_[static_cast<int>(level)];
  buf.insert(buf.end(), data.begin(), data.end());
  size_t at = 0;
  while (buf.size() - at >= 4) {
    // The 24-bit length follows the type byte: 01 00 01 2c announces 300 bytes, so the message is
    // complete at 304.
    const size_t len = size_t{buf[at + 1]} << 16 | size_t{buf[at + 2]} << 8 | buf[at + 3];
    if (len > kMaxHandshakeMessage) return Fail("tls: handshake message too large");
    if (buf.size() - at < 4 + len) break;
    // This view points into buf, so buf must not be changed until the loop has ended; the consumed
    // bytes are erased in one go afterwards.
    std::span<const uint8_t> raw(buf.data() + at, 4 + len);
    Status s = Ok();
    if (!hello_seen_) {
      s = level == QuicLevel::kInitial && raw[0] == kClientHello
              ? OnClientHello(raw, out)
              : Status(Fail("tls: unexpected message instead of client hello"));
    } else if (!complete_) {
      // Once the hello is answered exactly one message type is acceptable at a time. expect_
      // starts at kFinished and moves to kCertificate only when a certificate was requested.
      const uint8_t want = expect_ == Expect::kCertificate         ? kCertificate
                           : expect_ == Expect::kCertificateVerify ? kCertificateVerify
                                                                   : kFinished;
      if (level != QuicLevel::kHandshake || raw[0] != want) {
        s = Refuse(quic_alert::kUnexpectedMessage, Error::New(want == kCertificate ? "tls: unexpected message instead of certificate"
                                                       : want == kCertificateVerify ? "tls: unexpected message instead of certificate verify"
                                                                                    : "tls: unexpected message instead of finished"));
      } else if (want == kCertificate) {
        s = OnClientCertificate(raw);
      } else if (want == kCertificateVerify) {
        s = OnClientCertificateVerify(raw);
      } else {
        s = OnClientFinished(raw, out);
        if (s) out.complete = true;
      }
    } else {
      s = Refuse(quic_alert::kUnexpectedMessage, Error::New("tls: unexpected message after the handshake"));
    }
    if (!s) return Fail(s.error());
    at += 4 + len;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

// Sets the alert that Alert() reports. Failures returned through plain Fail leave it at its
// initial value, kHandshakeFailure.
Status QuicServerHandshake::Refuse(uint8_t alert, Error e) {
  alert_ = alert;
  return Fail(std::move(e));
}

Status QuicServerHandshake::OnClientHello(std::span<const uint8_t> outer_raw, QuicHandshakeOutput& out) {
  // Set before parsing, so a second hello is not accepted even after this one failed.
  hello_seen_ = true;
  auto ch = ParseClientHello(outer_raw);
  if (!ch) return Refuse(quic_alert::kDecodeError, ch.error());
  // An outer hello: the inner one it carries when a key opens it, else the outer goes on and the
  // client learns the configurations to retry with.
  std::span<const uint8_t> raw = outer_raw;
  Bytes inner_raw;
  bool ech_rejected = false;
  std::vector<EncryptedClientHelloKey> ech_keys;
  // The keys are fetched once per hello, so the retry configurations sent on rejection come from
  // the same set that was tried.
  if (cfg_->ech_keys && ch->Find(kExtEncryptedClientHello)) ech_keys = cfg_->ech_keys();
  if (!ech_keys.empty()) {
    auto opened = OpenInnerHello(*ch, outer_raw, ech_keys);
    if (!opened) return Refuse(quic_alert::kIllegalParameter, opened.error());
    // From here on both the parsed hello and raw are the inner ones. They have to change together,
    // because the binder check, the transcript and the secrets hash raw while the negotiation
    // reads ch.
    if (opened->accepted) {
      ech_accepted_ = true;
      inner_raw = std::move(opened->inner_raw);
      raw = inner_raw;
      *ch = std::move(opened->inner);
    } else {
      ech_rejected = true;
    }
  }
  if (cfg_->jls) {
    // The first user whose keys open the random is the client's; nobody's: the hello is left
    // unanswered for the caller to pass on.
    auto auth = JlsHelloAuthData(raw, kClientHello);
    if (auth) {
      for (const auto& u : cfg_->jls->users) {
        if (JlsCheckFakeRandom(u.username, u.password, ch->random, *auth)) {
          jls_user_ = u.username;
          break;
        }
      }
    }
    // An empty name stands for "nobody", so a user is recognized only under a non-empty name.
    if (jls_user_.empty()) return Fail(ErrJlsNotAuthenticated());
  }
  // Runs on the hello chosen above, before anything is put into out. The certificate made here is
  // kept in a member because the flight below refers to it.
  if (cfg_->reality) {
    auto key = AuthenticateRealityHello(*cfg_->reality, *ch, raw);
    if (!key) return Fail(key.error());
    auto kp = RealityCertificate(*cfg_->reality, *key);
    if (!kp) return Fail(kp.error());
    reality_cert_ = std::move(*kp);
  }
  const ca::KeyPair& certificate = cfg_->reality ? reality_cert_ : cfg_->certificate;
  auto versions = [&] {
    std::vector<uint16_t> v;
    const Extension* e = ch->Find(kExtSupportedVersions);
    if (!e) return v;
    Reader r(e->data), list;
    if (!r.Prefixed(1, &list)) return v;
    uint16_t x;
    while (list.U16(&x)) v.push_back(x);
    return v;
  }();
  if (std::find(versions.begin(), versions.end(), kTls13) == versions.end()) {
    return Fail("tls: client does not offer TLS 1.3");
  }
  // QUIC does without the TLS compatibility mode, so its hello must leave this field empty.
  if (!cfg_->stream && !ch->session_id.empty()) return Fail("tls: legacy session id in a QUIC hello");
  // The server's order decides: with A, B, C configured and C, B offered, B is taken.
  for (uint16_t s : cfg_->cipher_suites) {
    if (std::find(ch->cipher_suites.begin(), ch->cipher_suites.end(), s) != ch->cipher_suites.end()) {
      suite_ = LookupSuite(s);
      break;
    }
  }
  if (!suite_) return Fail("tls: no cipher suite in common");
  Bytes ticket_identity;
  uint32_t obfuscated_age = 0;
  // Has to follow the suite choice and precede every use of the suite's hash, as it may switch
  // suite_.
  auto ticket = TakeTicket(*ch, raw, &ticket_identity, &obfuscated_age);
  if (!ticket) return Fail(ticket.error());
  resumed_ = ticket->has_value();
  if (!cfg_->stream) {
    const Extension* tp = ch->Find(kExtQuicTransportParameters);
    if (!tp) return Fail("tls: client sent no QUIC transport parameters");
    peer_params_ = tp->data;
  }
  // Reads the first entry and takes it only if it is a host name (type 0). A malformed extension
  // leaves the name empty and does not end the handshake.
  if (const Extension* sni = ch->Find(kExtServerName)) {
    Reader r(sni->data), list, name;
    uint8_t type;
    if (r.Prefixed(2, &list) && list.U8(&type) && type == 0 && list.Prefixed(2, &name)) {
      server_name_.assign(name.Rest().begin(), name.Rest().end());
    }
  }
  const Extension* alpn_ext = ch->Find(kExtAlpn);
  auto offered_alpn = alpn_ext ? ParseAlpnBody(alpn_ext->data) : Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!offered_alpn) return Fail(offered_alpn.error());
  for (const auto& a : cfg_->alpn) {
    if (std::find(offered_alpn->begin(), offered_alpn->end(), a) != offered_alpn->end()) {
      alpn_ = a;
      break;
    }
  }
  // Over records a client that asks for no application protocol is served without one, and a
  // server without a list of its own serves none whatever the client offers.
  if (alpn_.empty() && !(cfg_->stream && (offered_alpn->empty() || cfg_->alpn.empty())))
    return Fail("tls: no application protocol");
  const Extension* ks = ch->Find(kExtKeyShare);
  if (!ks) return Fail("tls: client sent no key share");
  auto shares = [&]() -> Result<std::vector<KeyShareEntry>> {
    Reader r(ks->data), list;
    if (!r.Prefixed(2, &list)) return Fail("tls: malformed key share");
    std::vector<KeyShareEntry> v;
    while (!list.Done()) {
      KeyShareEntry e;
      if (!list.U16(&e.group) || !list.PrefixedBytes(2, &e.share)) return Fail("tls: malformed key share");
      v.push_back(std::move(e));
    }
    return v;
  }();
  if (!shares) return Fail(shares.error());
  const KeyShareEntry* chosen = nullptr;
  // The server's group order wins over the client's, and within a group the first share counts.
  // The !chosen test does the work of a break out of both loops.
  for (uint16_t g : cfg_->groups) {
    for (const auto& e : *shares) {
      if (e.group == g && !chosen) chosen = &e;
    }
  }
  if (!chosen) return Fail("tls: no key share in a group this server takes");
  auto key = GenerateKeyShare(chosen->group);
  if (!key) return Fail(key.error());
  auto shared = SharedSecret(*key, chosen->share);
  if (!shared) return Fail(shared.error());
  // A REALITY client takes its proof signed with Ed25519 whatever its hello offered.
  const uint16_t scheme = cfg_->reality ? uint16_t{0x0807}
                                        : SignatureSchemeFor(certificate.key.get(), List16(*ch, kExtSignatureAlgorithms, 2));
  // A resumption sends no certificate and signs nothing, so it can do without a common scheme.
  if (!scheme && !resumed_) return Fail("tls: no signature scheme in common");
  if (resumed_ && ch->Find(kExtEarlyData) && cfg_->early_data && !cfg_->stream) {
    const Ticket& t = **ticket;
    // The 32-bit subtraction undoes the client's masking even across a wrap: with age_add
    // 0xfffffff0 and a real age of 5000 ms the client sends 4984, and the difference is 5000
    // again.
    const int64_t client_age_ms = static_cast<uint32_t>(obfuscated_age - t.age_add);
    const int64_t server_age_ms = static_cast<int64_t>(cfg_->tickets->Now() - t.issued) * 1000;
    // The suite must match exactly, since the client encrypted its early data under the ticket's
    // suite before hearing from the server. FirstEarlyUse stands last because it records the
    // ticket as used; earlier, it would spend tickets that another condition then turns down.
    early_accepted_ = t.max_early_data == 0xffffffff && t.suite == suite_->id && t.alpn == alpn_ &&
                      t.context == early_context_ && std::llabs(client_age_ms - server_age_ms) <= kTicketAgeSkewMs &&
                      cfg_->tickets->FirstEarlyUse(ticket_identity);
  }

  // ServerHello.
  Writer sh;
  // This field stays at TLS 1.2 for compatibility; the real version is in supported_versions
  // below.
  sh.U16(kTls12);
  Bytes random(32);
  RandomBytes(random);
  sh.Put(random);
  sh.PutPrefixed(1, ch->session_id);
  sh.U16(suite_->id);
  sh.U8(0);
  Writer ks_body;
  ks_body.U16(chosen->group);
  ks_body.PutPrefixed(2, key->public_share);
  std::vector<std::pair<uint16_t, Bytes>> sh_exts = {{kExtSupportedVersions, {0x03, 0x04}},
                                                      {kExtKeyShare, ks_body.Take()}};
  if (resumed_) sh_exts.push_back({kExtPreSharedKey, {0x00, 0x00}});  // the first identity
  sh.Put(ExtensionBlock(sh_exts));
  Bytes sh_msg = Message(kServerHello, sh.bytes());
  if (ech_accepted_) {
    // The last 8 bytes of the random confirm that the inner hello was taken.
    Bytes conf = ECHAcceptConfirmation(suite_->Md(), ch->random, raw, sh_msg);
    // Skips the 4-byte message header, the 2-byte version and the first 24 bytes of the random,
    // landing on offset 30.
    std::copy(conf.begin(), conf.end(), sh_msg.begin() + 4 + 2 + 24);
  }
  if (!jls_user_.empty()) {
    const JlsUser* user = nullptr;
    for (const auto& u : cfg_->jls->users) {
      if (u.username == jls_user_ && !user) user = &u;
    }
    auto auth = JlsHelloAuthData(sh_msg, kServerHello);
    if (!auth) return Fail(auth.error());
    uint8_t seed[16];
    RandomBytes(seed);
    auto fake = JlsBuildFakeRandom(
        user->username, user->password, seed,
        [](std::span<uint8_t> b) -> Status {
          RandomBytes(b);
          return Ok();
        },
        *auth);
    if (!fake) return Fail(fake.error());
    // The random fills bytes 6 to 37 of the message. Changes to it have to come before the
    // transcript takes sh_msg, or the two sides would derive different keys.
    std::copy(fake->begin(), fake->end(), sh_msg.begin() + 6);
  }
  transcript_.assign(raw.begin(), raw.end());
  transcript_.insert(transcript_.end(), sh_msg.begin(), sh_msg.end());
  out.send.emplace_back(QuicLevel::kInitial, sh_msg);

  const EVP_MD* md = suite_->Md();
  const size_t hl = suite_->HashLen();
  Bytes zeros(hl, 0);
  // A full handshake has no pre-shared key and puts a hash-length run of zeros in its place.
  Bytes early = HkdfExtract(md, {}, resumed_ ? std::span<const uint8_t>((*ticket)->psk) : std::span<const uint8_t>(zeros));
  if (early_accepted_) {
    // This secret hashes the hello alone, as the client had nothing else when it sent early data.
    // The server's side stays empty because 0-RTT flows one way.
    out.secrets.push_back({QuicLevel::kEarly, suite_->id, ExpandLabel(md, early, "c e traffic", Hash(md, raw), hl), {}});
  }
  // The fresh key exchange enters here, on a resumption too, so the ticket's key alone does not
  // yield the handshake secrets.
  Bytes hs = HkdfExtract(md, ExpandLabel(md, early, "derived", Hash(md, {}), hl), *shared);
  Bytes th = TranscriptHash();
  c_hs_ = ExpandLabel(md, hs, "c hs traffic", th, hl);
  Bytes s_hs = ExpandLabel(md, hs, "s hs traffic", th, hl);
  out.secrets.push_back({QuicLevel::kHandshake, suite_->id, c_hs_, s_hs});

  // The server's flight under its handshake keys.
  Bytes flight;
  // Keeps flight and transcript in step. TranscriptHash() in an argument runs before the append,
  // so a message covers what precedes it and not itself.
  auto append = [&](const Bytes& m) {
    transcript_.insert(transcript_.end(), m.begin(), m.end());
    flight.insert(flight.end(), m.begin(), m.end());
  };
  std::vector<std::pair<uint16_t, Bytes>> ee;
  if (!alpn_.empty()) {
    Writer alpn_body;
    size_t at = alpn_body.Open(2);
    alpn_body.PutPrefixed(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(alpn_.data()), alpn_.size()));
    alpn_body.Close(at, 2);
    ee.push_back({kExtAlpn, alpn_body.Take()});
  }
  if (!cfg_->stream) ee.push_back({kExtQuicTransportParameters, params_});
  if (early_accepted_) ee.push_back({kExtEarlyData, {}});
  if (ech_rejected) ee.push_back({kExtEncryptedClientHello, RetryConfigList(ech_keys)});
  append(Message(kEncryptedExtensions, ExtensionBlock(ee)));
  // verify_client alone is enough to ask for a certificate, even with the policy kNone. The
  // request must stand between EncryptedExtensions and the server's own Certificate.
  if (!resumed_ && (cfg_->client_auth != ClientAuth::kNone || cfg_->verify_client)) {
    Writer cr;
    cr.U8(0);  // no request context
    Writer algs;
    size_t list_at = algs.Open(2);
    for (uint16_t a : kClientSignatureSchemes) algs.U16(a);
    algs.Close(list_at, 2);
    cr.Put(ExtensionBlock({{kExtSignatureAlgorithms, algs.Take()}}));
    append(Message(kCertificateRequest, cr.bytes()));
    expect_ = Expect::kCertificate;
  }
  if (!resumed_) {
  Writer cert;
  cert.U8(0);  // no request context
  size_t list_at = cert.Open(3);
  for (const auto& x : certificate.chain) {
    // The first call only measures. The second writes through p and advances it, hence the
    // separate pointer.
    int n = i2d_X509(x.get(), nullptr);
    if (n <= 0) return Fail("tls: certificate does not encode");
    Bytes der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    cert.PutPrefixed(3, der);
    cert.U16(0);  // no extensions
  }
  cert.Close(list_at, 3);
  append(Message(kCertificate, cert.bytes()));
  // The signed content is 64 spaces, a context string, a zero byte and the transcript hash: with
  // SHA-256, 64 + 33 + 1 + 32 = 130 bytes. The context keeps a server's signature from passing as
  // a client's.
  Bytes signed_data(64, 0x20);
  std::string_view ctx = "TLS 1.3, server CertificateVerify";
  // g++ 12 checks the copy of vector::insert against the old, smaller buffer on its reallocation
  // path (a false positive: the bytes go to the grown buffer)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  signed_data.insert(signed_data.end(), ctx.begin(), ctx.end());
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  signed_data.push_back(0);
  Bytes h = TranscriptHash();
  signed_data.insert(signed_data.end(), h.begin(), h.end());
  auto sig = SignHandshake(certificate.key.get(), scheme, signed_data);
  if (!sig) return Fail(sig.error());
  Writer cv;
  cv.U16(scheme);
  cv.PutPrefixed(2, *sig);
  append(Message(kCertificateVerify, cv.bytes()));
  }
  append(Message(kFinished, Hmac(md, ExpandLabel(md, s_hs, "finished", {}, hl), TranscriptHash())));
  out.send.emplace_back(QuicLevel::kHandshake, std::move(flight));

  master_ = HkdfExtract(md, ExpandLabel(md, hs, "derived", Hash(md, {}), hl), zeros);
  // Taken again because the application secrets cover the messages up to the server's Finished,
  // and nothing the client sends after it.
  th = TranscriptHash();
  // Handed out along with the flight, so these keys exist before the client's Finished is checked;
  // OnClientFinished is what confirms the peer.
  out.secrets.push_back({QuicLevel::kApplication, suite_->id, ExpandLabel(md, master_, "c ap traffic", th, hl),
                         ExpandLabel(md, master_, "s ap traffic", th, hl)});
  exporter_secret_ = ExpandLabel(md, master_, "exp master", th, hl);
  return Ok();
}

const Error& ErrAccessDenied() {
  static const Error e = Error::New("tls: access denied");
  return e;
}

Status QuicServerHandshake::OnClientCertificate(std::span<const uint8_t> raw) {
  auto cert = ParseCertificate(raw.subspan(4), true);
  if (!cert) return Refuse(quic_alert::kDecodeError, cert.error());
  if (!cert->context.empty()) return Refuse(quic_alert::kIllegalParameter, Error::New("tls: client certificate with a request context"));
  const ClientAuth policy = cfg_->client_auth;
  const bool required = policy == ClientAuth::kRequireAny || policy == ClientAuth::kRequireAndVerify;
  // Under the other policies a certificate that is sent still has to prove its key in
  // CertificateVerify, but its chain is not checked against the CA pool.
  const bool verify = policy == ClientAuth::kVerifyIfGiven || policy == ClientAuth::kRequireAndVerify;
  // Without a certificate there is no key to prove, so CertificateVerify is skipped and Finished
  // comes next. verify_client is still asked, with an empty chain.
  if (cert->certificates.empty()) {
    if (required) return Refuse(quic_alert::kCertificateRequired, Error::New("tls: client didn't provide a certificate"));
    if (cfg_->verify_client && !cfg_->verify_client({})) return Refuse(quic_alert::kAccessDenied, ErrAccessDenied());
    transcript_.insert(transcript_.end(), raw.begin(), raw.end());
    expect_ = Expect::kFinished;
    return Ok();
  }
  auto chain = ParseChain(cert->certificates);
  if (!chain) return Refuse(quic_alert::kBadCertificate, chain.error());
  if (verify) {
    // A verifying policy without a pool or a clock refuses the client instead of letting the chain
    // through unchecked.
    if (!cfg_->client_cas || !cfg_->clock) {
      return Refuse(quic_alert::kBadCertificate, Error::New("tls: no client CA pool to verify the client certificate"));
    }
    if (auto st = ca::VerifyChain(*chain, "", cfg_->client_cas, ca::Now(cfg_->clock)); !st) {
      return Refuse(quic_alert::kBadCertificate, Errorf("tls: failed to verify client certificate: %w", st.error()));
    }
  }
  // Stored before the client has proved it holds the key, because the next step needs the public
  // key from here.
  peer_certs_ = std::move(*chain);
  transcript_.insert(transcript_.end(), raw.begin(), raw.end());
  expect_ = Expect::kCertificateVerify;
  return Ok();
}

Status QuicServerHandshake::OnClientCertificateVerify(std::span<const uint8_t> raw) {
  auto cv = ParseCertificateVerify(raw.subspan(4));
  if (!cv) return Refuse(quic_alert::kDecodeError, cv.error());
  if (std::find(kClientSignatureSchemes.begin(), kClientSignatureSchemes.end(), cv->scheme) ==
      kClientSignatureSchemes.end()) {
    return Refuse(quic_alert::kIllegalParameter, Error::New("tls: client certificate verify with an unrequested signature scheme"));
  }
  Bytes signed_data(64, 0x20);
  std::string_view ctx = "TLS 1.3, client CertificateVerify";
  // g++ 12 checks the copy of vector::insert against the old, smaller buffer on its reallocation
  // path (a false positive: the bytes go to the grown buffer)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  signed_data.insert(signed_data.end(), ctx.begin(), ctx.end());
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  signed_data.push_back(0);
  // raw is not in the transcript yet, so the hash ends with the client's Certificate, which is
  // what the client signed.
  Bytes h = TranscriptHash();
  signed_data.insert(signed_data.end(), h.begin(), h.end());
  // Index 0 exists: this state is entered only after a non-empty list of certificates was parsed.
  EVP_PKEY* pub = X509_get0_pubkey(peer_certs_[0].get());
  if (!pub) return Refuse(quic_alert::kBadCertificate, Error::New("tls: client certificate without a public key"));
  if (auto st = VerifySignature(pub, cv->scheme, signed_data, cv->signature, true); !st) {
    return Refuse(quic_alert::kDecryptError, Error::New("tls: invalid signature by the client certificate"));
  }
  // Asked after the signature check, so the callback judges a chain whose key the client has shown
  // to hold.
  if (cfg_->verify_client && !cfg_->verify_client(peer_certs_)) {
    return Refuse(quic_alert::kAccessDenied, ErrAccessDenied());
  }
  transcript_.insert(transcript_.end(), raw.begin(), raw.end());
  expect_ = Expect::kFinished;
  return Ok();
}

Status QuicServerHandshake::OnClientFinished(std::span<const uint8_t> raw, QuicHandshakeOutput& out) {
  const EVP_MD* md = suite_->Md();
  // Keyed from the client's handshake secret saved by OnClientHello, over the messages before this
  // Finished.
  Bytes want = Hmac(md, ExpandLabel(md, c_hs_, "finished", {}, suite_->HashLen()), TranscriptHash());
  auto got = raw.subspan(4);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Refuse(quic_alert::kDecryptError, Error::New("tls: invalid client finished hash"));
  }
  // Must come before the resumption secret below, which covers the client's Finished too.
  transcript_.insert(transcript_.end(), raw.begin(), raw.end());
  complete_ = true;
  if (!cfg_->tickets) return Ok();
  // One ticket for the next connection; its key comes from this handshake's resumption secret.
  const size_t hl = suite_->HashLen();
  Bytes res = ExpandLabel(md, master_, "res master", TranscriptHash(), hl);
  // A fixed nonce is enough with one ticket per connection; a second ticket would need another
  // value, or both would get the same key.
  const Bytes nonce = {0};
  Ticket t;
  t.suite = suite_->id;
  t.issued = cfg_->tickets->Now();
  Bytes age_add(4);
  RandomBytes(age_add);
  t.age_add = bytes::LoadBE32(age_add.data());
  t.lifetime = cfg_->tickets->Lifetime();
  // The marker that OnClientHello looks for: a ticket issued with early data off carries 0 and
  // does not allow 0-RTT later, even if the setting has been turned on since.
  t.max_early_data = cfg_->early_data ? 0xffffffff : 0;
  t.alpn = alpn_;
  // The key itself travels inside the sealed ticket, so the server keeps no session state. The
  // client derives the same value from the nonce sent below.
  t.psk = ExpandLabel(md, res, "resumption", nonce, hl);
  t.context = early_context_;
  Bytes sealed = cfg_->tickets->Seal(EncodeTicket(t));
  if (sealed.empty()) return Ok();  // no ticket this time; the connection is unaffected
  Writer w;
  w.U32(t.lifetime);
  w.U32(t.age_add);
  w.PutPrefixed(1, nonce);
  w.PutPrefixed(2, sealed);
  std::vector<std::pair<uint16_t, Bytes>> exts;
  // Tells the client it may send early data with this ticket; QUIC prescribes this value and
  // limits the amount by its own flow control.
  if (cfg_->early_data) exts.push_back({kExtEarlyData, {0xff, 0xff, 0xff, 0xff}});
  w.Put(ExtensionBlock(exts));
  out.send.emplace_back(QuicLevel::kApplication, Message(kNewSessionTicket, w.bytes()));
  return Ok();
}

}  // namespace orvane::component::tls::client
