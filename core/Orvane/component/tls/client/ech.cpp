#include "component/tls/client/ech.h"

#include <algorithm>

#include "common/crypto/hpke/hpke.h"
#include "component/ech/echparser.h"
#include "component/tls/client/messages.h"
#include "component/tls/client/wire.h"

namespace orvane::component::tls::client {

namespace {

bool OffersTls13(const ClientHello& h) {
  const Extension* e = h.Find(kExtSupportedVersions);
  if (!e) return false;
  Reader r(e->data), list;
  if (!r.Prefixed(1, &list)) return false;
  uint16_t v;
  while (list.U16(&v)) {
    if (v == kTls13) return true;
  }
  return false;
}

Bytes Info(std::span<const uint8_t> config) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.begin(), config.end());
  return info;
}

Error Malformed() { return Error::New("tls: malformed encrypted client hello"); }

// Where the extension's payload sits in the raw outer hello (offset, length).
std::optional<std::pair<size_t, size_t>> PayloadSpan(std::span<const uint8_t> raw) {
  Reader r(raw), body, exts;
  uint8_t type;
  std::span<const uint8_t> skip;
  Bytes tmp;
  if (!r.U8(&type) || !r.Prefixed(3, &body) || !body.Take(2 + 32, &skip) ||
      !body.PrefixedBytes(1, &tmp) || !body.PrefixedBytes(2, &tmp) ||
      !body.PrefixedBytes(1, &tmp) || !body.Prefixed(2, &exts)) {
    return std::nullopt;
  }
  while (!exts.Done()) {
    uint16_t t;
    Reader data;
    if (!exts.U16(&t) || !exts.Prefixed(2, &data)) return std::nullopt;
    if (t != kExtEncryptedClientHello) continue;
    auto ext = ParseECHExtension(data.Rest());
    if (!ext || !*ext) return std::nullopt;
    const size_t end = static_cast<size_t>(data.Rest().data() - raw.data()) + data.Left();
    return std::make_pair(end - (*ext)->payload.size(), (*ext)->payload.size());
  }
  return std::nullopt;
}

}  // namespace

Result<ECHSealed> SealInnerHello(HandshakeState& hs, std::span<const uint8_t> config_list,
                                 const std::string& server_name) {
  auto list = ech::ParseECHConfigList(config_list);
  if (!list) return Fail(list.error());
  const ech::ECHConfig* chosen = nullptr;
  crypto::hpke::Suite suite;
  for (const auto& c : *list) {
    for (const auto& cs : c.SymmetricCipherSuite) {
      crypto::hpke::Suite s{c.KemID, cs.KDFID, cs.AEADID};
      if (crypto::hpke::Supported(s) && c.PublicKey.size() == 32) {
        chosen = &c;
        suite = s;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return Fail(Error::New("tls: no supported ECH configuration"));
  if (!OffersTls13(hs.hello)) return Fail(Error::New("tls: encrypted client hello needs TLS 1.3"));
  ECHSealed out;
  ClientHello inner = hs.hello;
  // The inner hello says it is one; it takes the place of a GREASE ECH extension if the shape has one.
  if (Extension* e = inner.Find(kExtEncryptedClientHello)) {
    e->data = {1};
  } else {
    auto at = std::find_if(inner.extensions.begin(), inner.extensions.end(),
                           [](const Extension& x) { return x.type == kExtPreSharedKey; });
    inner.extensions.insert(at, Extension{kExtEncryptedClientHello, {1}});
  }
  // EncodedClientHelloInner: without the session id, padded so that the name's length and the
  // hello's length do not show (to the configuration's name length, then to a multiple of 32).
  ClientHello encoded = inner;
  encoded.session_id.clear();
  Bytes enc_body = encoded.Marshal();
  enc_body.erase(enc_body.begin(), enc_body.begin() + 4);
  const size_t name_len = server_name.size();
  size_t pad = chosen->MaxNameLength > name_len ? chosen->MaxNameLength - name_len : 0;
  const size_t total = enc_body.size() + pad;
  pad += 31 - ((total - 1) % 32);
  enc_body.resize(enc_body.size() + pad, 0);

  ClientHello outer = inner;
  RandomBytes(outer.random);
  out.public_name.assign(chosen->PublicName.begin(), chosen->PublicName.end());
  if (Extension* sni = outer.Find(kExtServerName)) {
    Writer w;
    size_t list_at = w.Open(2);
    w.U8(0);
    size_t n = w.Open(2);
    w.Put(out.public_name);
    w.Close(n, 2);
    w.Close(list_at, 2);
    sni->data = w.Take();
  }
  auto sender = crypto::hpke::SetupBaseS(suite, chosen->PublicKey, Info(chosen->raw));
  if (!sender) return Fail(sender.error());
  auto outer_ech = [&](std::span<const uint8_t> payload) {
    Writer w;
    w.U8(0);  // outer
    w.U16(suite.kdf);
    w.U16(suite.aead);
    w.U8(chosen->ConfigID);
    w.PutPrefixed(2, sender->enc);
    w.PutPrefixed(2, payload);
    return w.Take();
  };
  outer.Find(kExtEncryptedClientHello)->data = outer_ech(Bytes(enc_body.size() + 16, 0));
  Bytes aad = outer.Marshal();
  aad.erase(aad.begin(), aad.begin() + 4);
  auto payload = sender->ctx.Seal(aad, enc_body);
  if (!payload) return Fail(payload.error());
  outer.Find(kExtEncryptedClientHello)->data = outer_ech(*payload);
  out.inner_raw = inner.Marshal();
  out.inner = std::move(inner);
  hs.hello = std::move(outer);
  hs.raw = hs.hello.Marshal();
  return out;
}

Bytes ECHAcceptConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_random,
                            std::span<const uint8_t> inner_raw,
                            std::span<const uint8_t> server_hello) {
  Bytes zeroed(server_hello.begin(), server_hello.end());
  // Header (4), legacy version (2), then the random: its last 8 bytes are the confirmation.
  if (zeroed.size() >= 4 + 2 + 32) std::fill(zeroed.begin() + 4 + 2 + 24, zeroed.begin() + 4 + 2 + 32, 0);
  Bytes both(inner_raw.begin(), inner_raw.end());
  both.insert(both.end(), zeroed.begin(), zeroed.end());
  Bytes prk = HkdfExtract(md, {}, inner_random);
  return ExpandLabel(md, prk, "ech accept confirmation", Hash(md, both), 8);
}

Result<std::optional<ECHOuterExtension>> ParseECHExtension(std::span<const uint8_t> body) {
  Reader r(body);
  uint8_t type;
  if (!r.U8(&type)) return Fail(Malformed());
  if (type == 1) {
    if (!r.Done()) return Fail(Malformed());
    return std::optional<ECHOuterExtension>{};
  }
  if (type != 0) return Fail(Malformed());
  ECHOuterExtension e;
  if (!r.U16(&e.kdf) || !r.U16(&e.aead) || !r.U8(&e.config_id) || !r.PrefixedBytes(2, &e.enc) ||
      !r.PrefixedBytes(2, &e.payload) || !r.Done() || e.payload.empty()) {
    return Fail(Malformed());
  }
  return std::optional<ECHOuterExtension>(std::move(e));
}

Result<ClientHello> DecodeInnerHello(std::span<const uint8_t> encoded, const ClientHello& outer) {
  const Error malformed = Error::New("tls: malformed encoded inner hello");
  // The hello body ends with its extension block; what follows is padding and must be zero.
  Reader r(encoded), exts;
  std::span<const uint8_t> skip;
  Bytes session_id, suites, compression;
  if (!r.Take(2 + 32, &skip) || !r.PrefixedBytes(1, &session_id) || !r.PrefixedBytes(2, &suites) ||
      !r.PrefixedBytes(1, &compression) || !r.Prefixed(2, &exts)) {
    return Fail(malformed);
  }
  if (!session_id.empty()) return Fail(malformed);
  const auto padding = r.Rest();
  if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) return Fail(malformed);
  const size_t body_len = encoded.size() - padding.size();
  if (body_len > 0xffffff) return Fail(malformed);
  Bytes msg = {kClientHello, static_cast<uint8_t>(body_len >> 16), static_cast<uint8_t>(body_len >> 8),
               static_cast<uint8_t>(body_len)};
  msg.insert(msg.end(), encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(body_len));
  auto parsed = ParseClientHello(msg);
  if (!parsed) return Fail(malformed);
  ClientHello inner = std::move(*parsed);
  inner.session_id = outer.session_id;

  // ech_outer_extensions: the listed extensions of the outer hello, in the outer's order, in its
  // place. Each may be named once, never encrypted_client_hello itself.
  const Error bad_outer = Error::New("tls: invalid ech_outer_extensions");
  std::vector<Extension> expanded;
  bool seen_outer_list = false;
  size_t outer_at = 0;
  for (auto& e : inner.extensions) {
    if (e.type != kExtECHOuterExtensions) {
      expanded.push_back(std::move(e));
      continue;
    }
    if (seen_outer_list) return Fail(bad_outer);
    seen_outer_list = true;
    Reader er(e.data), list;
    if (!er.Prefixed(1, &list) || !er.Done() || list.Done() || list.Left() % 2) return Fail(bad_outer);
    uint16_t want;
    while (list.U16(&want)) {
      if (want == kExtEncryptedClientHello || want == kExtECHOuterExtensions) return Fail(bad_outer);
      while (outer_at < outer.extensions.size() && outer.extensions[outer_at].type != want) ++outer_at;
      if (outer_at == outer.extensions.size()) return Fail(bad_outer);
      expanded.push_back(outer.extensions[outer_at++]);
    }
  }
  inner.extensions = std::move(expanded);
  // Each extension type once.
  std::vector<uint16_t> types;
  for (const auto& e : inner.extensions) types.push_back(e.type);
  std::sort(types.begin(), types.end());
  if (std::adjacent_find(types.begin(), types.end()) != types.end()) return Fail(malformed);
  const Extension* mark = inner.Find(kExtEncryptedClientHello);
  if (!mark || mark->data != Bytes{1}) {
    return Fail(Error::New("tls: inner hello without its encrypted_client_hello marker"));
  }
  return inner;
}

Result<ECHOpened> OpenInnerHello(const ClientHello& outer, std::span<const uint8_t> outer_raw,
                                 const std::vector<EncryptedClientHelloKey>& keys) {
  ECHOpened out;
  const Extension* e = outer.Find(kExtEncryptedClientHello);
  if (!e) return out;
  auto ext = ParseECHExtension(e->data);
  if (!ext) return Fail(ext.error());
  if (!*ext) return Fail(Error::New("tls: an inner encrypted_client_hello in an outer hello"));
  const auto& x = **ext;
  auto where = PayloadSpan(outer_raw);
  if (!where) return Fail(Malformed());
  // The associated data is the outer hello's body with the payload zeroed.
  Bytes aad(outer_raw.begin() + 4, outer_raw.end());
  std::fill(aad.begin() + static_cast<std::ptrdiff_t>(where->first - 4),
            aad.begin() + static_cast<std::ptrdiff_t>(where->first - 4 + where->second), 0);
  // The key whose configuration has the id first; a client may also use a random id, so the
  // others are tried after it.
  std::vector<std::pair<const EncryptedClientHelloKey*, ech::ECHConfig>> order;
  for (const auto& k : keys) {
    auto c = ech::ParseECHConfig(k.config);
    if (!c || c->first) continue;
    if (c->second.ConfigID == x.config_id) {
      order.insert(order.begin(), {&k, std::move(c->second)});
    } else {
      order.emplace_back(&k, std::move(c->second));
    }
  }
  for (const auto& [key, cfg] : order) {
    crypto::hpke::Suite s{cfg.KemID, x.kdf, x.aead};
    const bool offered = std::any_of(cfg.SymmetricCipherSuite.begin(), cfg.SymmetricCipherSuite.end(),
                                     [&](const ech::ECHCipher& c) { return c.KDFID == x.kdf && c.AEADID == x.aead; });
    if (!offered || !crypto::hpke::Supported(s)) continue;
    auto ctx = crypto::hpke::SetupBaseR(s, x.enc, key->private_key, Info(cfg.raw));
    if (!ctx) continue;
    auto plain = ctx->Open(aad, x.payload);
    if (!plain) continue;
    auto inner = DecodeInnerHello(*plain, outer);
    if (!inner) return Fail(inner.error());
    out.accepted = true;
    out.inner_raw = inner->Marshal();
    out.inner = std::move(*inner);
    return out;
  }
  return out;
}

Bytes RetryConfigList(const std::vector<EncryptedClientHelloKey>& keys) {
  const bool any_marked = std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.send_as_retry; });
  Writer w;
  size_t at = w.Open(2);
  for (const auto& k : keys) {
    if (!any_marked || k.send_as_retry) w.Put(k.config);
  }
  w.Close(at, 2);
  return w.Take();
}

}  // namespace orvane::component::tls::client
