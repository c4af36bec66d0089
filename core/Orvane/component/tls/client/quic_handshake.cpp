/*
 * Runs the client side of a TLS 1.3 handshake for QUIC, which carries bare handshake messages and
 * takes the traffic secrets for its own packet protection. Start builds the hello; OnData then
 * cuts the received bytes into messages and passes them to OnMessage, where expect_ decides which
 * message may come next. Messages to send and new secrets go back through QuicHandshakeOutput. The
 * shared thread is transcript_: each key, signature and finished value hashes it at an exact
 * point, so the place of every AddTranscript call matters.
 */
#include "component/tls/client/quic_handshake.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace orvane::component::tls::client {

namespace {

// Frames a body as a handshake message: one type byte, a 24-bit length, the body. A finished
// message with a 32-byte hash becomes 14 00 00 20 and the hash, 36 bytes in all.
Bytes Message(uint8_t type, std::span<const uint8_t> body) {
  Writer w;
  w.U8(type);
  w.U24(static_cast<uint32_t>(body.size()));
  w.Put(body);
  return w.Take();
}

Error HandshakeError(const char* text) { return Error::New(text); }

// Reads a list of 16-bit values from an extension of our own hello; prefix is the width of the
// list's length field in bytes. With prefix 2, the data 00 04 00 1d 00 17 gives 0x001d and 0x0017.
// A missing extension gives an empty list, so a caller that searches it finds nothing offered and
// refuses the server's choice.
std::vector<uint16_t> U16List(const ClientHello& h, uint16_t ext, int prefix) {
  std::vector<uint16_t> out;
  const Extension* e = h.Find(ext);
  if (!e) return out;
  Reader r(e->data), list;
  if (!r.Prefixed(prefix, &list)) return out;
  uint16_t v;
  while (list.U16(&v)) out.push_back(v);
  return out;
}

}  // namespace

QuicClientHandshake::QuicClientHandshake(std::shared_ptr<const Config> cfg, Bytes params, bool offer_early_data)
    : cfg_(std::move(cfg)), params_(std::move(params)), offer_early_data_(offer_early_data) {}

// Adds a cached session to the hello when it can still be used, and leaves the hello alone
// otherwise. A ticket needs the hello to name its key exchange modes, so a shape without that
// extension gets no offer.
void QuicClientHandshake::OfferSession() {
  if (!cfg_->sessions || !hs_.hello.Find(kExtPskKeyExchangeModes)) return;
  auto s = cfg_->sessions->Get(cfg_->tls->server_name);
  if (!s) return;
  const SuiteInfo* suite = LookupSuite(s->cipher_suite);
  const std::time_t now = ca::Now(cfg_->tls->clock);
  // A clock that went back behind the time of receipt rules the ticket out, as does its age.
  // Received at 1000 with a lifetime of 600, it is usable at 1599 and no longer at 1600.
  if (!suite || !suite->tls13 || now < s->received || now - s->received >= s->lifetime) return;
  const bool suite_offered = std::find(hs_.hello.cipher_suites.begin(), hs_.hello.cipher_suites.end(),
                                       s->cipher_suite) != hs_.hello.cipher_suites.end();
  if (!suite_offered) return;
  const EVP_MD* md = suite->Md();
  const size_t hl = suite->HashLen();
  // Early data only on a ticket that allows it for QUIC, for the same application protocol.
  const auto& alpn = cfg_->tls->next_protos;
  // In QUIC a ticket allows early data with exactly 0xffffffff, as the real limit comes from the
  // transport parameters. Those of the earlier connection are therefore needed too, because early
  // packets leave before the server can send new ones.
  const bool early = offer_early_data_ && s->max_early_data == 0xffffffff && !s->quic_transport_parameters.empty() &&
                     !alpn.empty() && alpn.front() == s->alpn;
  if (early) hs_.hello.extensions.push_back({kExtEarlyData, {}});
  // pre_shared_key is always the last extension.
  Bytes early_secret = OfferPsk(hs_, *s, *suite, cfg_->tls->clock);
  if (early) {
    early_secret_ = early_secret;
    // This secret hashes the hello alone, so it has to be derived after the ticket was added. The
    // server's half stays empty, since early data flows from the client only.
    early_ = {QuicLevel::kEarly, s->cipher_suite, ExpandLabel(md, early_secret, "c e traffic", Hash(md, hs_.raw), hl), {}};
    remembered_params_ = s->quic_transport_parameters;
  }
  // Moved last, because the lines above still read the session.
  offered_session_ = std::move(*s);
}

// Hashes the whole transcript anew on each call. The messages are kept as bytes because the hash
// function is unknown until the server picks a suite, and because a retry or accepted ECH replaces
// what was collected. suite_ must be set before this is called.
Bytes QuicClientHandshake::TranscriptHash() const { return Hash(suite_->Md(), transcript_); }

// Works from exporter_secret_, which is derived when the server's finished message has been
// checked; an earlier call gets an error. HKDF labels have a one-byte length that also covers the
// 6-byte prefix "tls13 ", hence 255 - 6 = 249. HKDF can expand to 255 hash blocks at most, 8160
// bytes with a 32-byte hash.
Result<Bytes> QuicClientHandshake::ExportKeyingMaterial(std::span<const uint8_t> label,
                                       std::span<const uint8_t> context, size_t length) const {
  if (exporter_secret_.empty()) return Fail("tls: keying material is not available before the handshake");
  if (label.size() > 249) return Fail("tls: exporter label too long");
  if (length > 255 * suite_->HashLen()) return Fail("tls: exporter length too large");
  return tls::client::ExportKeyingMaterial(suite_->Md(), exporter_secret_, label, context, length);
}

// Builds the first hello and returns it framed, for the caller to send at the initial level. ECH,
// JLS and session resumption exclude each other here: a ticket is offered only when neither of the
// others is configured.
Result<Bytes> QuicClientHandshake::Start() {
  HelloParams p;
  const auto& t = *cfg_->tls;
  p.server_name = t.server_name;
  p.alpn = t.next_protos;
  p.min_version = kTls13;
  p.max_version = kTls13;
  p.cipher_suites = cfg_->cipher_suites;
  p.groups = cfg_->groups;
  p.key_share_groups = cfg_->key_share_groups;
  auto st = OwnShape()->Prepare(p);
  if (!st) return Fail(st.error());
  hs_ = std::move(*st);
  // QUIC has no middlebox compatibility mode: the legacy session id stays empty.
  hs_.hello.session_id.clear();
  // A shape may bring its own copies of these two. Early data is offered by OfferSession alone,
  // and the transport parameters must appear once, with this connection's values.
  std::erase_if(hs_.hello.extensions, [](const Extension& e) {
    return e.type == kExtEarlyData || e.type == kExtQuicTransportParameters;
  });
  hs_.hello.extensions.push_back({kExtQuicTransportParameters, params_});
  if (auto s = hs_.Build(); !s) return Fail(s.error());
  if (!cfg_->ech_config_list.empty()) {
    auto sealed = SealInnerHello(hs_, cfg_->ech_config_list, t.server_name);
    if (!sealed) return Fail(sealed.error());
    ech_ = std::move(*sealed);
  } else if (cfg_->jls) {
    // The first half of the drawn random is the seed; the random becomes its seal over the hello.
    auto auth = JlsHelloAuthData(hs_.raw, kClientHello);
    if (!auth) return Fail(auth.error());
    auto fake = JlsBuildFakeRandom(
        cfg_->jls->username, cfg_->jls->password, std::span<const uint8_t>(hs_.hello.random.data(), 16),
        [](std::span<uint8_t> b) -> Status {
          RandomBytes(b);
          return Ok();
        },
        *auth);
    if (!fake) return Fail(fake.error());
    hs_.hello.random = *fake;
    // The message has to be built again, because the bytes that the seal was computed over still
    // held the drawn random.
    if (auto s = hs_.Build(); !s) return Fail(s.error());
  } else {
    OfferSession();
  }
  state_.server_name = t.server_name;
  // With ECH this is replaced once the server shows that it took the inner hello.
  AddTranscript(hs_.raw);
  return hs_.raw;
}

// Bytes arrive in pieces that need not match message bounds, so each level keeps its own buffer.
// One call may complete several messages or none, and an unfinished rest waits for the next call.
// A failure returns before the handled bytes are dropped, so no more data may be fed after one.
Result<QuicHandshakeOutput> QuicClientHandshake::OnData(QuicLevel level,
                                                       std::span<const uint8_t> data) {
  QuicHandshakeOutput out;
  Bytes& buf = buf_[static_cast<int>(level)];
  buf.insert(buf.end(), data.begin(), data.end());
  size_t at = 0;
  while (buf.size() - at >= 4) {
    // The length leaves out the 4-byte header: 00 01 2c means 300, and the message takes 304
    // bytes. It is tested against the limit before its body is awaited.
    const size_t len = size_t{buf[at + 1]} << 16 | size_t{buf[at + 2]} << 8 | buf[at + 3];
    if (len > kMaxHandshakeMessage) return Fail(HandshakeError("tls: handshake message too large"));
    if (buf.size() - at < 4 + len) break;
    Bytes raw(buf.begin() + static_cast<std::ptrdiff_t>(at),
              buf.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
    at += 4 + len;
    if (auto s = OnMessage(level, raw[0], raw, out); !s) return Fail(s.error());
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  if (buf.size() > kMaxHandshakeMessage + 4) return Fail(HandshakeError("tls: handshake message too large"));
  return out;
}

// Handles both forms of the server hello. A HelloRetryRequest rebuilds our hello and leaves
// expect_ as it is, so the next message comes here again; a real one fixes suite and group and
// derives the handshake secrets. raw includes the 4-byte header, which the transcript and the JLS
// check need.
Status QuicClientHandshake::OnServerHello(std::span<const uint8_t> raw, QuicHandshakeOutput& out) {
  auto sh = ParseServerHello(raw.subspan(4));
  if (!sh) return Fail(sh.error());
  const SuiteInfo* s = LookupSuite(sh->cipher_suite);
  // suite_ is already set when a retry came first, and the second answer must keep that suite,
  // since the transcript was restarted with its hash.
  if (!s || !s->tls13 ||
      std::find(hs_.hello.cipher_suites.begin(), hs_.hello.cipher_suites.end(), sh->cipher_suite) ==
          hs_.hello.cipher_suites.end() ||
      (suite_ && suite_ != s)) {
    return Fail(HandshakeError("tls: server chose an unconfigured cipher suite"));
  }
  // The client sends an empty session id, so an echo of it must be empty too.
  if (sh->supported_version != kTls13 || !sh->session_id.empty() || sh->compression != 0) {
    return Fail(HandshakeError("tls: server hello does not match the client hello"));
  }
  suite_ = s;
  if (sh->retry && ech_) {
    return Refuse(quic_alert::kHandshakeFailure, Error::New("tls: HelloRetryRequest with encrypted client hello is not supported"));
  }
  // A failed check does not end the handshake: the server is then judged by its certificate like
  // any other.
  if (cfg_->jls && !sh->retry) {
    auto auth = JlsHelloAuthData(raw, kServerHello);
    jls_authenticated_ = auth && JlsCheckFakeRandom(cfg_->jls->username, cfg_->jls->password, sh->random, *auth);
  }
  if (sh->retry) {
    if (state_.hello_retried) return Fail(HandshakeError("tls: server sent two HelloRetryRequest messages"));
    state_.hello_retried = true;
    auto offered = U16List(hs_.hello, kExtSupportedGroups, 2);
    bool already = false;
    // A retry must change something. Asking for a group whose share was already sent is refused,
    // just like a group outside the offered list.
    for (const auto& k : hs_.keys) already |= k.group == sh->key_share_group;
    if (already || std::find(offered.begin(), offered.end(), sh->key_share_group) == offered.end()) {
      return Fail(HandshakeError("tls: server asked for an unoffered group"));
    }
    auto key = GenerateKeyShare(sh->key_share_group);
    if (!key) return Fail(key.error());
    // The transcript restarts from a hash of the first hello.
    Bytes first_hash = Hash(s->Md(), transcript_);
    // The first hello is replaced by a made-up message holding its hash. With SHA-256 that is fe
    // 00 00 20 and 32 bytes. The retry message and the second hello follow it, in that order.
    transcript_ = Message(kMessageHash, first_hash);
    AddTranscript(raw);
    // The old keys go, so the real server hello can match only the group it asked for.
    hs_.keys = {*key};
    // The ticket is not offered again: the second hello asks for a full handshake, and early
    // data is off.
    std::erase_if(hs_.hello.extensions, [](const Extension& e) {
      return e.type == kExtEarlyData || e.type == kExtPreSharedKey;
    });
    // Without this, a server could select a ticket that the second hello no longer carries, and
    // the check below would let it through.
    offered_session_.reset();
    for (auto& e : hs_.hello.extensions) {
      if (e.type == kExtKeyShare) e.data = KeySharesBody({{key->group, key->public_share}});
    }
    if (!sh->cookie.empty()) {
      Writer w;
      w.PutPrefixed(2, sh->cookie);
      auto it = std::find_if(hs_.hello.extensions.begin(), hs_.hello.extensions.end(),
                             [](const Extension& e) { return e.type == kExtQuicTransportParameters; });
      // The cookie goes back unchanged, in front of the transport parameters. Start put those into
      // every hello, so the search finds them.
      hs_.hello.extensions.insert(it, {kExtCookie, w.Take()});
    }
    hs_.raw = hs_.hello.Marshal();
    AddTranscript(hs_.raw);
    out.send.emplace_back(QuicLevel::kInitial, hs_.raw);
    return Ok();
  }
  const KeyShareKey* key = nullptr;
  for (const auto& k : hs_.keys) {
    if (k.group == sh->key_share_group) key = &k;
  }
  // A share is required even when a ticket is taken, so resumed connections also get a fresh key
  // exchange.
  if (!sh->Has(kExtKeyShare) || !key) return Fail(HandshakeError("tls: server selected an unsupported group"));
  // In TLS 1.3 these three are all that belongs in a server hello; the rest comes encrypted.
  for (uint16_t e : sh->extensions) {
    if (e != kExtSupportedVersions && e != kExtKeyShare && e != kExtPreSharedKey) {
      return Fail(HandshakeError("tls: server sent an unsupported extension"));
    }
  }
  if (sh->has_psk) {
    const SuiteInfo* ps = offered_session_ ? LookupSuite(offered_session_->cipher_suite) : nullptr;
    // One ticket is offered, so its index can only be 0. The server may pick another suite than
    // the ticket's, but the hash must be the same, because the key was derived with it.
    if (!ps || sh->psk_identity != 0 || ps->sha384 != s->sha384) {
      return Fail(HandshakeError("tls: server selected an unoffered pre-shared key"));
    }
    state_.resumed = true;
  }
  state_.version = kTls13;
  state_.cipher_suite = s->id;
  state_.group = key->group;
  auto shared = SharedSecret(*key, sh->key_share);
  if (!shared) return Fail(shared.error());
  if (ech_) {
    // The server confirms it took the inner hello in the last 8 bytes of its random; the
    // transcript then goes on from the inner hello.
    Bytes want = ECHAcceptConfirmation(s->Md(), ech_->inner.random, ech_->inner_raw, raw);
    // The random has 32 bytes, so the last 8 start at 24. Without a match the outer hello stands,
    // and the handshake goes on just far enough to prove the public name.
    if (CRYPTO_memcmp(want.data(), sh->random.data() + 24, 8) == 0) {
      state_.ech_accepted = true;
      transcript_ = ech_->inner_raw;
      // Later checks of what was offered must look at the inner hello, as that is the one the
      // server answers.
      hs_.hello = ech_->inner;
      hs_.raw = ech_->inner_raw;
    }
  }
  // This must follow the switch above, or the server hello would be lost with the outer
  // transcript.
  AddTranscript(raw);
  const EVP_MD* md = s->Md();
  const size_t hl = s->HashLen();
  Bytes zeros(hl, 0);
  // The TLS 1.3 key schedule starts from the ticket's key, or from zeros in a full handshake, and
  // then mixes in the shared secret.
  Bytes early = HkdfExtract(md, {}, state_.resumed ? std::span<const uint8_t>(offered_session_->psk)
                                                    : std::span<const uint8_t>(zeros));
  hs_secret_ = HkdfExtract(md, ExpandLabel(md, early, "derived", Hash(md, {}), hl), *shared);
  // Both handshake secrets cover the transcript up to and including the server hello.
  Bytes th = TranscriptHash();
  c_hs_ = ExpandLabel(md, hs_secret_, "c hs traffic", th, hl);
  s_hs_ = ExpandLabel(md, hs_secret_, "s hs traffic", th, hl);
  out.secrets.push_back({QuicLevel::kHandshake, s->id, c_hs_, s_hs_});
  expect_ = Expect::kEncryptedExtensions;
  return Ok();
}

// Parses the chain, stores it in state_ and decides whether the server is accepted. The stored
// leaf is used afterwards to verify the server's signature, which also happens where the chain
// check is skipped.
Status QuicClientHandshake::CheckCertificates(const std::vector<Bytes>& der) {
  if (der.empty()) return Fail(HandshakeError("tls: server sent no certificate"));
  std::vector<ca::X509Ptr> chain;
  for (const auto& d : der) {
    const unsigned char* p = d.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    // The decoder moves p behind what it read, so a certificate followed by extra bytes is caught
    // here. X509_free accepts null, which covers the case where nothing was parsed.
    if (!x || p != d.data() + d.size()) {
      X509_free(x);
      return Fail(HandshakeError("tls: failed to parse certificate from server"));
    }
    chain.push_back(ca::AdoptX509(x));
  }
  state_.peer_certificates = chain;
  // A JLS server proved itself with its hello; its certificate is a throwaway of its own.
  if (jls_authenticated_) return Ok();
  const auto& t = *cfg_->tls;
  // This callback takes the place of all that follows, the chain check included.
  if (cfg_->verify_connection) return cfg_->verify_connection(chain, state_.group);
  if (!t.insecure_skip_verify) {
    // A server that did not take the inner hello answers for the configuration's public name.
    const std::string& name = ech_ && !state_.ech_accepted ? ech_->public_name : t.server_name;
    if (auto s = ca::VerifyChain(chain, name, t.roots, ca::Now(t.clock)); !s) return Refuse(quic_alert::kBadCertificate, s.error());
  }
  // Runs after a successful chain check, and also when insecure_skip_verify left that check out.
  if (t.verify_connection) return t.verify_connection(chain, t.server_name);
  return Ok();
}

// Builds the client's answer to a certificate request, which must have been stored before. The
// result is a certificate message, followed by a signature message when there is a usable key.
// Both enter the transcript here, so the caller must compute its finished message afterwards.
Result<Bytes> QuicClientHandshake::ClientCertificateFlight() {
  const auto& [context, schemes] = *cert_request_;
  ca::KeyPair kp;
  if (cfg_->tls->client_certificate) {
    auto loaded = cfg_->tls->client_certificate();
    if (!loaded) return Fail(loaded.error());
    kp = std::move(*loaded);
  }
  // Without a scheme the server takes for this key the certificate is not sent at all.
  const uint16_t scheme = kp.key && !kp.chain.empty() ? SignatureSchemeFor(kp.key.get(), schemes) : 0;
  Writer cert;
  cert.PutPrefixed(1, context);
  // Open leaves room for the 3-byte list length, and Close fills it in once the entries are
  // written.
  size_t list_at = cert.Open(3);
  if (scheme) {
    for (const auto& x : kp.chain) {
      cert.PutPrefixed(3, ca::DER(x));
      cert.U16(0);  // no extensions
    }
  }
  cert.Close(list_at, 3);
  Bytes flight = Message(kCertificate, cert.bytes());
  AddTranscript(flight);
  // The request still has to be answered, so an empty certificate message is sent, without a
  // signature. With an empty context it is 0b 00 00 04 00 00 00 00.
  if (!scheme) return flight;
  // The signed text is 64 spaces, the context string, a zero byte and the transcript hash: 64 + 33
  // + 1 + 32 = 130 bytes with SHA-256.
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
  // The hash covers the client's certificate message, but not the signature message being made.
  Bytes h = TranscriptHash();
  signed_data.insert(signed_data.end(), h.begin(), h.end());
  auto sig = SignHandshake(kp.key.get(), scheme, signed_data);
  if (!sig) return Fail(sig.error());
  Writer cv;
  cv.U16(scheme);
  cv.PutPrefixed(2, *sig);
  Bytes cv_msg = Message(kCertificateVerify, cv.bytes());
  AddTranscript(cv_msg);
  flight.insert(flight.end(), cv_msg.begin(), cv_msg.end());
  return flight;
}

// Checks one whole message against the expected step and moves expect_ on. A full handshake goes
// from encrypted extensions through certificate and signature to finished; a resumed one goes
// straight to finished. Handshake messages join the transcript after their checks, because
// signature and finished values cover only what came before them.
Status QuicClientHandshake::OnMessage(QuicLevel level, uint8_t type, std::span<const uint8_t> raw,
                                      QuicHandshakeOutput& out) {
  const auto body = raw.subspan(4);
  if (expect_ == Expect::kServerHello) {
    if (level != QuicLevel::kInitial || type != kServerHello) {
      return Fail(HandshakeError("tls: unexpected message instead of server hello"));
    }
    return OnServerHello(raw, out);
  }
  if (expect_ == Expect::kDone) {
    // After the handshake only tickets may come; they are kept for the next connection to the
    // same name when the configuration has a cache.
    if (level != QuicLevel::kApplication || type != kNewSessionTicket) {
      return Fail(HandshakeError("tls: unexpected post-handshake message"));
    }
    auto t = ParseNewSessionTicket(body, true);
    if (!t) return Fail(t.error());
    // A lifetime of zero tells the client to drop the ticket at once.
    if (cfg_->sessions && t->lifetime > 0) {
      Session s;
      s.cipher_suite = suite_->id;
      s.ticket = t->ticket;
      // The nonce gives tickets of one connection different keys. The ticket itself stays out of
      // the transcript.
      s.psk = ExpandLabel(suite_->Md(), resumption_secret_, "resumption", t->nonce, suite_->HashLen());
      s.age_add = t->age_add;
      s.lifetime = t->lifetime;
      s.received = ca::Now(cfg_->tls->clock);
      s.received_at = cfg_->tls->clock->Now();
      s.alpn = state_.negotiated_protocol;
      s.peer_certificates = state_.peer_certificates;
      s.max_early_data = t->max_early_data;
      // Kept so that early data on the next connection knows the server's limits.
      s.quic_transport_parameters = peer_params_;
      cfg_->sessions->Put(cfg_->tls->server_name, std::move(s));
    }
    return Ok();
  }
  if (level != QuicLevel::kHandshake) return Fail(HandshakeError("tls: handshake message at the wrong level"));
  const EVP_MD* md = suite_->Md();
  const size_t hl = suite_->HashLen();
  switch (expect_) {
    case Expect::kEncryptedExtensions: {
      if (type != kEncryptedExtensions) return Fail(HandshakeError("tls: unexpected message instead of encrypted extensions"));
      auto ee = ParseEncryptedExtensions(body);
      if (!ee) return Fail(ee.error());
      // The parsed result lists only the extension types, so the block is walked again for the two
      // whose contents are needed.
      Reader r(body), block;
      bool have_params = false;
      if (r.Prefixed(2, &block)) {
        while (!block.Done()) {
          uint16_t ext;
          Bytes data;
          if (!block.U16(&ext) || !block.PrefixedBytes(2, &data)) break;
          // A server may only answer extensions that the client sent. Key share and version were
          // offered, but their answers belong in the server hello.
          if (!hs_.hello.Find(ext) || ext == kExtKeyShare || ext == kExtSupportedVersions) {
            return Fail(HandshakeError("tls: server sent an unsolicited extension"));
          }
          if (ext == kExtQuicTransportParameters) {
            peer_params_ = std::move(data);
            have_params = true;
          } else if (ext == kExtEncryptedClientHello) {
            // Only a server that did not take the inner hello names configurations to retry with.
            if (state_.ech_accepted) return Refuse(quic_alert::kUnsupportedExtension, Error::New("tls: server sent retry configurations after taking ECH"));
            state_.ech_retry_configs = std::move(data);
          }
        }
      }
      if (!have_params) return Fail(HandshakeError("tls: server sent no QUIC transport parameters"));
      if (ee->early_data) {
        // Taken early data means the offered ticket was taken, with its suite.
        if (early_secret_.empty() || !state_.resumed || suite_->id != early_.cipher_suite) {
          return Fail(HandshakeError("tls: server accepted early data that was not offered"));
        }
        early_accepted_ = true;
      }
      if (ee->has_alpn) {
        const auto& want = cfg_->tls->next_protos;
        if (std::find(want.begin(), want.end(), ee->alpn) == want.end()) {
          return Fail(HandshakeError("tls: server selected an unadvertised ALPN protocol"));
        }
        state_.negotiated_protocol = ee->alpn;
      } else if (!cfg_->tls->next_protos.empty()) {
        // QUIC requires an application protocol to be agreed.
        return Fail(HandshakeError("tls: no application protocol"));
      }
      // Early data was written for the ticket's protocol, so the agreed one must be the same. An
      // accepted ticket guarantees that offered_session_ is set.
      if (early_accepted_ && state_.negotiated_protocol != offered_session_->alpn) {
        return Fail(HandshakeError("tls: early data accepted under another application protocol"));
      }
      AddTranscript(raw);
      if (state_.resumed) {
        // The certificates were checked in the handshake that issued the ticket.
        state_.peer_certificates = offered_session_->peer_certificates;
        // A resumed server proves itself by knowing the ticket's key, so no certificate or
        // signature follows.
        expect_ = Expect::kFinished;
        return Ok();
      }
      expect_ = Expect::kCertificate;
      return Ok();
    }
    case Expect::kCertificate: {
      // The request is optional and leaves expect_ as it is, so the certificate may still follow.
      // A second request fails the type check below.
      if (type == kCertificateRequest && !cert_request_) {
        // context<0..255>, then extensions; signature_algorithms names what a signature may use.
        Reader r(body), exts;
        Bytes context;
        if (!r.PrefixedBytes(1, &context) || !r.Prefixed(2, &exts) || !r.Done()) {
          return Refuse(quic_alert::kDecodeError, Error::New("tls: malformed certificate request"));
        }
        std::vector<uint16_t> schemes;
        while (!exts.Done()) {
          uint16_t ext;
          Reader data;
          if (!exts.U16(&ext) || !exts.Prefixed(2, &data)) return Refuse(quic_alert::kDecodeError, Error::New("tls: malformed certificate request"));
          if (ext != kExtSignatureAlgorithms) continue;
          Reader list;
          if (!data.Prefixed(2, &list)) return Refuse(quic_alert::kDecodeError, Error::New("tls: malformed certificate request"));
          uint16_t v;
          while (list.U16(&v)) schemes.push_back(v);
        }
        cert_request_.emplace(std::move(context), std::move(schemes));
        AddTranscript(raw);
        return Ok();
      }
      if (type != kCertificate) return Fail(HandshakeError("tls: unexpected message instead of certificate"));
      auto cert = ParseCertificate(body, true);
      if (!cert) return Fail(cert.error());
      // A context is there to match an answer to a request, and the client made none.
      if (!cert->context.empty()) return Fail(HandshakeError("tls: certificate with a request context"));
      if (auto s = CheckCertificates(cert->certificates); !s) return s;
      AddTranscript(raw);
      expect_ = Expect::kCertificateVerify;
      return Ok();
    }
    case Expect::kCertificateVerify: {
      if (type != kCertificateVerify) return Fail(HandshakeError("tls: unexpected message instead of certificate verify"));
      auto cv = ParseCertificateVerify(body);
      if (!cv) return Fail(cv.error());
      auto offered = U16List(hs_.hello, kExtSignatureAlgorithms, 2);
      if (std::find(offered.begin(), offered.end(), cv->scheme) == offered.end()) {
        return Fail(HandshakeError("tls: certificate verify with an unoffered signature scheme"));
      }
      Bytes signed_data(64, 0x20);
      std::string_view ctx = "TLS 1.3, server CertificateVerify";
      // g++ 12 checks the copy of vector::insert against the old, smaller buffer on its
      // reallocation path (a false positive: the bytes go to the grown buffer)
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
      // Taken before this message is added: the server signed everything up to its certificate.
      Bytes h = TranscriptHash();
      signed_data.insert(signed_data.end(), h.begin(), h.end());
      // CheckCertificates refuses an empty chain, so index 0 exists. The key is borrowed from the
      // certificate and must not be freed.
      EVP_PKEY* pub = X509_get0_pubkey(state_.peer_certificates[0].get());
      if (!pub) return Fail(HandshakeError("tls: certificate without a public key"));
      if (auto s = VerifySignature(pub, cv->scheme, signed_data, cv->signature, true); !s) return s;
      AddTranscript(raw);
      expect_ = Expect::kFinished;
      return Ok();
    }
    case Expect::kFinished: {
      if (type != kFinished) return Fail(HandshakeError("tls: unexpected message instead of finished"));
      Bytes want = Hmac(md, ExpandLabel(md, s_hs_, "finished", {}, hl), TranscriptHash());
      // The size is compared first, so the constant-time comparison cannot read past a short body.
      if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0) {
        return Fail(HandshakeError("tls: invalid server finished hash"));
      }
      AddTranscript(raw);
      Bytes zeros(hl, 0);
      Bytes master = HkdfExtract(md, ExpandLabel(md, hs_secret_, "derived", Hash(md, {}), hl), zeros);
      // Application and exporter secrets end at the server's finished message, so the hash is
      // taken before any client message is added.
      Bytes th = TranscriptHash();
      Bytes c_ap = ExpandLabel(md, master, "c ap traffic", th, hl);
      Bytes s_ap = ExpandLabel(md, master, "s ap traffic", th, hl);
      exporter_secret_ = ExpandLabel(md, master, "exp master", th, hl);
      if (ech_ && !state_.ech_accepted) {
        // The outer handshake only proved the public name: the connection is not used.
        return Refuse(quic_alert::kECHRequired, Error::New("tls: server rejected ECH"));
      }
      Bytes flight;
      if (cert_request_) {
        auto certs = ClientCertificateFlight();
        if (!certs) return Fail(certs.error());
        flight = std::move(*certs);
      }
      // This value covers the client's certificate messages, if there were any.
      Bytes fin = Message(kFinished, Hmac(md, ExpandLabel(md, c_hs_, "finished", {}, hl), TranscriptHash()));
      AddTranscript(fin);
      flight.insert(flight.end(), fin.begin(), fin.end());
      // Unlike the secrets above, this one also covers the client's finished message, so it has to
      // come after fin was added.
      resumption_secret_ = ExpandLabel(md, master, "res master", TranscriptHash(), hl);
      // The flight still goes out under the handshake keys, while the secrets pushed next are for
      // application data.
      out.send.emplace_back(QuicLevel::kHandshake, std::move(flight));
      out.secrets.push_back({QuicLevel::kApplication, suite_->id, c_ap, s_ap});
      out.complete = true;
      complete_ = true;
      state_.handshake_complete = true;
      expect_ = Expect::kDone;
      return Ok();
    }
    // The server hello and finished states returned above, so they do not get this far.
    default:
      return Fail(HandshakeError("tls: unexpected handshake message"));
  }
}

}  // namespace orvane::component::tls::client
