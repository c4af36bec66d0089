#include "component/tls/client/messages.h"

#include <algorithm>
#include <set>

namespace orvane::component::tls::client {

const std::array<uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

Error ParseError(std::string_view what) { return Error::New("tls: malformed " + std::string(what)); }

bool ServerHello::Has(uint16_t type) const {
  return std::find(extensions.begin(), extensions.end(), type) != extensions.end();
}

namespace {

// Walks an extension block, refusing duplicates; fn returns false on a malformed body.
template <class Fn>
bool Extensions(Reader& r, std::vector<uint16_t>* seen, Fn fn) {
  if (r.Done()) return true;  // the block may be absent altogether
  Reader block;
  if (!r.Prefixed(2, &block) || !r.Done()) return false;
  std::set<uint16_t> dup;
  while (!block.Done()) {
    uint16_t type;
    Reader body;
    if (!block.U16(&type) || !block.Prefixed(2, &body)) return false;
    if (!dup.insert(type).second) return false;
    seen->push_back(type);
    if (!fn(type, body)) return false;
  }
  return true;
}

bool Alpn(Reader& body, std::string* out) {
  Reader list, name;
  if (!body.Prefixed(2, &list) || !body.Done()) return false;
  if (!list.Prefixed(1, &name) || !list.Done() || name.Done()) return false;
  auto s = name.Rest();
  out->assign(s.begin(), s.end());
  return true;
}

}  // namespace

Result<ServerHello> ParseServerHello(std::span<const uint8_t> b) {
  ServerHello sh;
  Reader r(b);
  std::span<const uint8_t> random;
  if (!r.U16(&sh.legacy_version) || !r.Take(32, &random) || !r.PrefixedBytes(1, &sh.session_id) ||
      sh.session_id.size() > 32 || !r.U16(&sh.cipher_suite) || !r.U8(&sh.compression))
    return Fail(ParseError("server hello"));
  std::copy(random.begin(), random.end(), sh.random.begin());
  sh.retry = sh.random == kHelloRetryRandom;
  bool ok = Extensions(r, &sh.extensions, [&](uint16_t type, Reader& body) {
    switch (type) {
      case kExtSupportedVersions:
        return body.U16(&sh.supported_version) && body.Done();
      case kExtKeyShare:
        if (sh.retry) return body.U16(&sh.key_share_group) && body.Done();
        return body.U16(&sh.key_share_group) && body.PrefixedBytes(2, &sh.key_share) &&
               !sh.key_share.empty() && body.Done();
      case kExtCookie:
        return body.PrefixedBytes(2, &sh.cookie) && !sh.cookie.empty() && body.Done();
      case kExtPreSharedKey:
        sh.has_psk = true;
        return body.U16(&sh.psk_identity) && body.Done();
      case kExtExtendedMasterSecret:
        sh.extended_master_secret = true;
        return body.Done();
      case kExtRenegotiationInfo:
        sh.has_renegotiation_info = true;
        return body.PrefixedBytes(1, &sh.renegotiation_info) && body.Done();
      case kExtAlpn:
        sh.has_alpn = true;
        return Alpn(body, &sh.alpn);
      case kExtSessionTicket:
        sh.session_ticket = true;
        return body.Done();
      case kExtEcPointFormats: {
        Reader formats;
        return body.Prefixed(1, &formats) && !formats.Done() && body.Done();
      }
      default:
        return true;  // whether it was offered is the handshake's check
    }
  });
  if (!ok) return Fail(ParseError("server hello"));
  return sh;
}

Result<EncryptedExtensions> ParseEncryptedExtensions(std::span<const uint8_t> b) {
  EncryptedExtensions ee;
  Reader r(b);
  Reader block;
  if (!r.Prefixed(2, &block) || !r.Done()) return Fail(ParseError("encrypted extensions"));
  Writer w;
  w.PutPrefixed(2, block.Rest());
  Reader whole(w.bytes());
  bool ok = Extensions(whole, &ee.extensions, [&](uint16_t type, Reader& body) {
    switch (type) {
      case kExtAlpn:
        ee.has_alpn = true;
        return Alpn(body, &ee.alpn);
      case kExtServerName:
        return body.Done();
      case kExtEarlyData:
        ee.early_data = true;
        return body.Done();
      case kExtRecordSizeLimit: {
        uint16_t limit;
        return body.U16(&limit) && limit >= 64 && body.Done();
      }
      default:
        return true;
    }
  });
  if (!ok) return Fail(ParseError("encrypted extensions"));
  return ee;
}

Result<CertificateMsg> ParseCertificate(std::span<const uint8_t> b, bool tls13) {
  CertificateMsg m;
  Reader r(b);
  if (tls13 && !r.PrefixedBytes(1, &m.context)) return Fail(ParseError("certificate"));
  Reader list;
  if (!r.Prefixed(3, &list) || !r.Done()) return Fail(ParseError("certificate"));
  while (!list.Done()) {
    Bytes der;
    if (!list.PrefixedBytes(3, &der) || der.empty()) return Fail(ParseError("certificate"));
    if (tls13) {
      Reader exts;
      if (!list.Prefixed(2, &exts)) return Fail(ParseError("certificate"));
      while (!exts.Done()) {
        uint16_t type;
        Reader body;
        if (!exts.U16(&type) || !exts.Prefixed(2, &body)) return Fail(ParseError("certificate"));
      }
    }
    m.certificates.push_back(std::move(der));
    if (m.certificates.size() > 32) return Fail(ParseError("certificate"));
  }
  return m;
}

Result<CertificateVerifyMsg> ParseCertificateVerify(std::span<const uint8_t> b) {
  CertificateVerifyMsg m;
  Reader r(b);
  if (!r.U16(&m.scheme) || !r.PrefixedBytes(2, &m.signature) || m.signature.empty() || !r.Done())
    return Fail(ParseError("certificate verify"));
  return m;
}

Result<CertificateRequestMsg> ParseCertificateRequest(std::span<const uint8_t> b, bool tls13) {
  CertificateRequestMsg m;
  Reader r(b);
  if (tls13) {
    std::vector<uint16_t> seen;
    if (!r.PrefixedBytes(1, &m.context) || r.Done() ||
        !Extensions(r, &seen, [](uint16_t, Reader&) { return true; }))
      return Fail(ParseError("certificate request"));
    return m;
  }
  Reader types, algs, cas;
  if (!r.Prefixed(1, &types) || types.Done() || !r.Prefixed(2, &algs) || algs.Left() % 2 != 0 ||
      !r.Prefixed(2, &cas) || !r.Done())
    return Fail(ParseError("certificate request"));
  while (!cas.Done()) {
    Reader name;
    if (!cas.Prefixed(2, &name) || name.Done()) return Fail(ParseError("certificate request"));
  }
  return m;
}

Result<NewSessionTicketMsg> ParseNewSessionTicket(std::span<const uint8_t> b, bool tls13) {
  NewSessionTicketMsg m;
  Reader r(b);
  if (!tls13) {
    if (!r.U32(&m.lifetime) || !r.PrefixedBytes(2, &m.ticket) || !r.Done())
      return Fail(ParseError("new session ticket"));
    return m;
  }
  if (!r.U32(&m.lifetime) || !r.U32(&m.age_add) || !r.PrefixedBytes(1, &m.nonce) ||
      !r.PrefixedBytes(2, &m.ticket) || m.ticket.empty())
    return Fail(ParseError("new session ticket"));
  std::vector<uint16_t> seen;
  bool ok = Extensions(r, &seen, [&](uint16_t type, Reader& body) {
    if (type == kExtEarlyData) return body.U32(&m.max_early_data) && body.Done();
    return true;
  });
  // A ticket lifetime above seven days is refused (RFC 8446 section 4.6.1).
  if (!ok || m.lifetime > 604800) return Fail(ParseError("new session ticket"));
  return m;
}

Result<ServerKeyExchangeMsg> ParseServerKeyExchange(std::span<const uint8_t> b) {
  ServerKeyExchangeMsg m;
  Reader r(b);
  uint8_t curve_type;
  if (!r.U8(&curve_type) || curve_type != 3 || !r.U16(&m.group) || !r.PrefixedBytes(1, &m.point) ||
      m.point.empty())
    return Fail(ParseError("server key exchange"));
  m.params.assign(b.begin(), b.begin() + 4 + m.point.size());
  if (!r.U16(&m.scheme) || !r.PrefixedBytes(2, &m.signature) || m.signature.empty() || !r.Done())
    return Fail(ParseError("server key exchange"));
  return m;
}

Result<bool> ParseKeyUpdate(std::span<const uint8_t> b) {
  if (b.size() != 1 || b[0] > 1) return Fail(ParseError("key update"));
  return b[0] == 1;
}

Status ParseAny(uint8_t type, std::span<const uint8_t> body, bool tls13) {
  auto st = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  switch (type) {
    case kServerHello: return st(ParseServerHello(body));
    case kEncryptedExtensions: return st(ParseEncryptedExtensions(body));
    case kCertificate: return st(ParseCertificate(body, tls13));
    case kCertificateVerify: return st(ParseCertificateVerify(body));
    case kCertificateRequest: return st(ParseCertificateRequest(body, tls13));
    case kNewSessionTicket: return st(ParseNewSessionTicket(body, tls13));
    case kServerKeyExchange: return st(ParseServerKeyExchange(body));
    case kKeyUpdate: return st(ParseKeyUpdate(body));
    case kServerHelloDone:
    case kHelloRequest:
      return body.empty() ? Ok() : Status(Fail(ParseError("handshake message")));
  }
  return Fail(Error::New("tls: unexpected message"));
}

}  // namespace orvane::component::tls::client
