// What a server holding ECH keys reads from anyone: the encrypted_client_hello extension of an
// outer hello, and the EncodedClientHelloInner it decrypts (ech_outer_extensions referring into the
// outer hello, padding). None may crash, overrun or loop; an inner hello that decodes carries the
// outer's session id and its inner marker, and marshals to bytes that parse again.
//
// The first input byte picks the reader: 0 the extension body; 1 the encoded inner hello against a
// fixed outer hello; 2 the same bytes sealed under the server's key into a real outer hello, then
// opened by the server as a handshake would; 3 a whole hello read by a server handshake with ECH keys.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/crypto/hpke/hpke.h"
#include "component/ca/ca.h"
#include "component/tls/client/ech.h"
#include "component/tls/client/messages.h"
#include "component/tls/client/quic_server_handshake.h"
#include "component/tls/client/wire.h"

using namespace orvane;
namespace tc = orvane::component::tls::client;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Keys {
  tc::Bytes priv, pub, config;
  std::vector<component::tls::EncryptedClientHelloKey> server;
};

const Keys& TheKeys() {
  static const Keys k = [] {
    Keys k;
    EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    k.priv.resize(32);
    k.pub.resize(32);
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(p, k.priv.data(), &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(p, k.pub.data(), &n);
    EVP_PKEY_free(p);
    tc::Writer c;
    c.U8(7);
    c.U16(0x0020);
    c.PutPrefixed(2, k.pub);
    c.U16(4);
    c.U16(0x0001);
    c.U16(0x0001);
    c.U8(0);
    c.PutPrefixed(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("public.test"), 11));
    c.U16(0);
    tc::Writer w;
    w.U16(0xfe0d);
    w.PutPrefixed(2, c.bytes());
    k.config = w.Take();
    k.server = {{k.config, k.priv, false}};
    return k;
  }();
  return k;
}

tc::ClientHello Outer() {
  tc::ClientHello h;
  h.session_id = tc::Bytes(32, 0x33);
  h.cipher_suites = {tc::kAes128GcmSha256};
  h.extensions = {{tc::kExtServerName, {0, 1, 2}}, {tc::kExtSupportedVersions, {2, 3, 4}},
                  {tc::kExtKeyShare, {0, 0}}, {tc::kExtAlpn, {0, 3, 2, 'h', '3'}},
                  {tc::kExtEncryptedClientHello, {0}}};
  return h;
}

void CheckInner(const tc::ClientHello& inner, const tc::ClientHello& outer) {
  Check(inner.session_id == outer.session_id);
  const tc::Extension* m = inner.Find(tc::kExtEncryptedClientHello);
  Check(m && m->data == tc::Bytes{1});
  Check(tc::ParseClientHello(inner.Marshal()).has_value());
}

std::shared_ptr<const tc::QuicServerConfig> ServerConfig() {
  static std::shared_ptr<const tc::QuicServerConfig> cfg = [] {
    auto gen = component::ca::NewRandomTLSKeyPair("p256");
    auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    auto c = std::make_shared<tc::QuicServerConfig>();
    c->certificate = *kp;
    c->alpn = {"h3"};
    c->ech_keys = [] { return TheKeys().server; };
    return c;
  }();
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const tc::ClientHello outer = Outer();
  switch (data[0] % 4) {
    case 0: {
      auto e = tc::ParseECHExtension(in);
      if (e && *e) Check(!(*e)->payload.empty());
      break;
    }
    case 1: {
      auto inner = tc::DecodeInnerHello(in, outer);
      if (inner) CheckInner(*inner, outer);
      break;
    }
    case 2: {
      // The input as the plaintext a client sealed: the server must open it and decode the rest.
      const Keys& k = TheKeys();
      crypto::hpke::Suite suite;
      tc::Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
      info.insert(info.end(), k.config.begin(), k.config.end());
      auto sender = crypto::hpke::SetupBaseS(suite, k.pub, info);
      Check(sender.has_value());
      auto ext = [&](std::span<const uint8_t> payload) {
        tc::Writer w;
        w.U8(0);
        w.U16(suite.kdf);
        w.U16(suite.aead);
        w.U8(7);
        w.PutPrefixed(2, sender->enc);
        w.PutPrefixed(2, payload);
        return w.Take();
      };
      tc::ClientHello o = outer;
      o.Find(tc::kExtEncryptedClientHello)->data = ext(tc::Bytes(in.size() + 16, 0));
      tc::Bytes aad = o.Marshal();
      aad.erase(aad.begin(), aad.begin() + 4);
      auto sealed = sender->ctx.Seal(aad, in);
      Check(sealed.has_value());
      o.Find(tc::kExtEncryptedClientHello)->data = ext(*sealed);
      auto opened = tc::OpenInnerHello(o, o.Marshal(), k.server);
      // A payload that decrypts is either decoded or refused, never taken as another's.
      if (opened) {
        Check(opened->accepted);
        CheckInner(opened->inner, o);
      }
      break;
    }
    default: {
      tc::QuicServerHandshake hs(ServerConfig(), {});
      (void)hs.OnData(tc::QuicLevel::kInitial, in);
      break;
    }
  }
  return 0;
}
