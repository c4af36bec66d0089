#include "component/tls/client/hello.h"

#include <algorithm>

namespace orvane::component::tls::client {

Bytes ClientHello::Marshal() const {
  Writer w;
  w.U8(kClientHello);
  size_t at = w.Open(3);
  w.U16(legacy_version);
  w.Put(random);
  w.PutPrefixed(1, session_id);
  size_t cs = w.Open(2);
  for (uint16_t s : cipher_suites) w.U16(s);
  w.Close(cs, 2);
  w.PutPrefixed(1, compression_methods);
  if (!extensions.empty()) {
    size_t ex = w.Open(2);
    for (const auto& e : extensions) {
      w.U16(e.type);
      w.PutPrefixed(2, e.data);
    }
    w.Close(ex, 2);
  }
  w.Close(at, 3);
  return w.Take();
}

Extension* ClientHello::Find(uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}
const Extension* ClientHello::Find(uint16_t type) const {
  return const_cast<ClientHello*>(this)->Find(type);
}

Result<ClientHello> ParseClientHello(std::span<const uint8_t> message) {
  ClientHello h;
  Reader r(message), body, suites, exts;
  uint8_t type;
  std::span<const uint8_t> random;
  if (!r.U8(&type) || type != kClientHello || !r.Prefixed(3, &body) || !r.Done() ||
      !body.U16(&h.legacy_version) || !body.Take(32, &random) ||
      !body.PrefixedBytes(1, &h.session_id) || h.session_id.size() > 32 ||
      !body.Prefixed(2, &suites) || suites.Left() % 2 || !body.PrefixedBytes(1, &h.compression_methods))
    return Fail(ParseError("client hello"));
  std::copy(random.begin(), random.end(), h.random.begin());
  uint16_t s;
  while (suites.U16(&s)) h.cipher_suites.push_back(s);
  if (body.Done()) return h;
  if (!body.Prefixed(2, &exts) || !body.Done()) return Fail(ParseError("client hello"));
  while (!exts.Done()) {
    Extension e;
    if (!exts.U16(&e.type) || !exts.PrefixedBytes(2, &e.data)) return Fail(ParseError("client hello"));
    h.extensions.push_back(std::move(e));
  }
  return h;
}

Bytes AlpnBody(const std::vector<std::string>& protocols) {
  Writer w;
  size_t at = w.Open(2);
  for (const auto& p : protocols) {
    size_t n = w.Open(1);
    w.Put(p);
    w.Close(n, 1);
  }
  w.Close(at, 2);
  return w.Take();
}

Result<std::vector<std::string>> ParseAlpnBody(std::span<const uint8_t> body) {
  Reader r(body), list;
  std::vector<std::string> out;
  if (!r.Prefixed(2, &list) || !r.Done()) return Fail(ParseError("alpn"));
  while (!list.Done()) {
    Reader name;
    if (!list.Prefixed(1, &name) || name.Done()) return Fail(ParseError("alpn"));
    out.emplace_back(name.Rest().begin(), name.Rest().end());
  }
  return out;
}

Bytes GroupsBody(const std::vector<uint16_t>& groups) {
  Writer w;
  size_t at = w.Open(2);
  for (uint16_t g : groups) w.U16(g);
  w.Close(at, 2);
  return w.Take();
}

Result<std::vector<uint16_t>> ParseGroupsBody(std::span<const uint8_t> body) {
  Reader r(body), list;
  std::vector<uint16_t> out;
  if (!r.Prefixed(2, &list) || !r.Done() || list.Left() % 2) return Fail(ParseError("groups"));
  uint16_t g;
  while (list.U16(&g)) out.push_back(g);
  return out;
}

Bytes KeySharesBody(const std::vector<KeyShareEntry>& shares) {
  Writer w;
  size_t at = w.Open(2);
  for (const auto& s : shares) {
    w.U16(s.group);
    w.PutPrefixed(2, s.share);
  }
  w.Close(at, 2);
  return w.Take();
}

Result<std::vector<KeyShareEntry>> ParseKeySharesBody(std::span<const uint8_t> body) {
  Reader r(body), list;
  std::vector<KeyShareEntry> out;
  if (!r.Prefixed(2, &list) || !r.Done()) return Fail(ParseError("key share"));
  while (!list.Done()) {
    KeyShareEntry e;
    if (!list.U16(&e.group) || !list.PrefixedBytes(2, &e.share)) return Fail(ParseError("key share"));
    out.push_back(std::move(e));
  }
  return out;
}

Status HandshakeState::Build() {
  std::vector<KeyShareKey> kept;
  if (const Extension* ks = hello.Find(kExtKeyShare)) {
    auto shares = ParseKeySharesBody(ks->data);
    if (!shares) return Fail(shares.error());
    for (auto& k : keys) {
      bool offered = std::any_of(shares->begin(), shares->end(), [&](const KeyShareEntry& e) {
        return e.group == k.group && e.share == k.public_share;
      });
      if (offered) kept.push_back(std::move(k));
    }
  }
  keys = std::move(kept);
  raw = hello.Marshal();
  return Ok();
}

}  // namespace orvane::component::tls::client
