#include "component/tls/client/reality.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/runtime/runtime.h"
#include "log/log.h"

namespace orvane::component::tls::client {

namespace {

constexpr size_t kSessionIdOffset = 39;  // header 4, version 2, random 32, length 1

struct RealityVerifier {
  std::string server_name;
  Bytes auth_key;
  bool verified = false;
};

void HpackInt(Writer& w, uint8_t first_bits, int prefix, size_t v) {
  size_t max = (1u << prefix) - 1;
  if (v < max) {
    w.U8(first_bits | static_cast<uint8_t>(v));
    return;
  }
  w.U8(first_bits | static_cast<uint8_t>(max));
  v -= max;
  while (v >= 128) {
    w.U8(static_cast<uint8_t>(v % 128 + 128));
    v /= 128;
  }
  w.U8(static_cast<uint8_t>(v));
}

// A header whose name is an entry of the static table, as a literal that is not indexed.
void HpackLiteral(Writer& w, size_t name_index, std::string_view value) {
  HpackInt(w, 0x00, 4, name_index);
  HpackInt(w, 0x00, 7, value.size());
  w.Put(value);
}

net::Task<void> Fallback(std::shared_ptr<Conn> c, std::string server_name, std::string family,
                         RealityDeps deps) {
  size_t zeros = 30 + deps.random() % 32;
  Bytes req = RealityFallbackRequest(server_name, family, zeros);
  auto w = co_await c->Write(req);
  if (w) co_await deps.sleep(5 + static_cast<int>(deps.random() % 10));
  (void)c->Close();
}

}  // namespace

std::function<void(net::Task<void>)> RealitySpawn(net::Executor ex) {
  return [ex = std::move(ex)](net::Task<void> t) {
    runtime::Spawn(ex, std::move(t), "reality fallback");
  };
}

std::function<net::Task<void>(int seconds)> RealitySleep(clock::ClockPtr clock) {
  return [clock = std::move(clock)](int seconds) -> net::Task<void> {
    (void)co_await clock->SleepUntil(clock->Now() + std::chrono::seconds(seconds));
  };
}

Bytes RealityFallbackRequest(const std::string& server_name, const std::string& user_agent,
                             size_t cookie_zeros) {
  Writer w;
  w.Put(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  // An empty SETTINGS frame.
  w.U24(0);
  w.U8(0x4);
  w.U8(0);
  w.U32(0);
  Writer block;
  block.U8(0x82);  // :method GET
  block.U8(0x87);  // :scheme https
  block.U8(0x84);  // :path /
  HpackLiteral(block, 1, server_name);                                   // :authority
  HpackLiteral(block, 58, user_agent);                                   // user-agent
  HpackLiteral(block, 32, "padding=" + std::string(cookie_zeros, '0'));  // cookie
  w.U24(static_cast<uint32_t>(block.bytes().size()));
  w.U8(0x1);         // HEADERS
  w.U8(0x1 | 0x4);   // END_STREAM, END_HEADERS
  w.U32(1);          // stream 1
  w.Put(block.bytes());
  return w.Take();
}

Result<Bytes> SealRealityHello(HandshakeState& st, const RealityConfig& cfg, std::time_t now) {
  if (!cfg.SupportX25519MLKEM768) {
    if (auto s = EditRemoveX25519MLKEM768(st); !s) return Fail(s.error());
  }
  if (st.hello.session_id.size() != 32 || st.raw.size() < kSessionIdOffset + 32)
    return Fail(Error::New("REALITY needs a hello with a 32-byte session id"));
  std::fill(st.raw.begin() + kSessionIdOffset, st.raw.begin() + kSessionIdOffset + 32, 0);
  uint8_t plain[16];
  uint64_t t = static_cast<uint64_t>(now);
  for (int i = 0; i < 8; ++i) plain[i] = (t >> (56 - 8 * i)) & 0xff;
  plain[0] = 1;
  plain[1] = 8;
  plain[2] = 2;
  std::memcpy(plain + 8, cfg.ShortID.data(), 8);

  if (st.keys.empty()) return Fail(Error::New("nil keyShareKeys"));
  EVP_PKEY* ecdhe = nullptr;
  for (const auto& k : st.keys)
    if (k.group == kGroupX25519) ecdhe = k.ecdh.get();
  if (!ecdhe)
    for (const auto& k : st.keys)
      if (k.group == kGroupX25519MLKEM768) ecdhe = k.ecdh.get();
  if (!ecdhe) return Fail(Error::New("nil ecdheKey"));
  auto shared = X25519(ecdhe, cfg.PublicKey);
  if (!shared) return Fail(shared.error());
  if (shared->empty()) return Fail(Error::New("nil auth_key"));
  const EVP_MD* md = EVP_sha256();
  std::span<const uint8_t> random(st.hello.random);
  std::string_view info = "REALITY";
  Bytes auth = HkdfExpand(md, HkdfExtract(md, random.first(20), *shared),
                          {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, 32);
  auto gcm = crypto::aead::NewAesGcm(auth);
  if (!gcm) return Fail(gcm.error());
  uint8_t sealed[32];
  auto n = (*gcm)->Seal(random.data() + 20, plain, sealed, st.raw);
  if (!n) return Fail(n.error());
  st.hello.session_id.assign(sealed, sealed + 32);
  std::memcpy(st.raw.data() + kSessionIdOffset, sealed, 32);
  return auth;
}

net::Task<Result<std::shared_ptr<Conn>>> GetRealityConn(const context::Context& ctx,
                                                       net::ConnPtr stream,
                                                       const std::string& server_name,
                                                       const RealityConfig& cfg, const HelloID& id,
                                                       RealityDeps deps) {
  ShapePtr shape = ShapeOf(id);
  if (!shape) co_return Fail(Error::New("REALITY needs a browser hello"));
  if (!deps.clock) co_return Fail(ca::ErrNoClock());
  if (!deps.roots) co_return Fail(Error::New("reality: no trust pool given"));
  if (!deps.random) co_return Fail(Error::New("reality: no random source given"));
  if (!deps.spawn) co_return Fail(Error::New("reality: no spawn given"));
  if (!deps.sleep) co_return Fail(Error::New("reality: no sleep given"));
  auto now = [clk = deps.clock] { return ca::Now(clk); };
  for (int attempt = 0;; ++attempt) {
    auto verifier = std::make_shared<RealityVerifier>();
    verifier->server_name = server_name;
    auto tls = std::make_shared<ca::ClientConfig>();
    tls->server_name = server_name;
    tls->insecure_skip_verify = true;
    tls->clock = deps.clock;
    auto conf = std::make_shared<Config>();
    conf->tls = tls;
    conf->shape = shape;
    conf->edit_hello = [&cfg, verifier, now](HandshakeState& st) -> Status {
      auto key = SealRealityHello(st, cfg, now());
      if (!key) return Fail(key.error());
      verifier->auth_key = std::move(*key);
      return Ok();
    };
    conf->verify_connection = [verifier, deps, now](const std::vector<ca::X509Ptr>& chain,
                                                    uint16_t group) -> Status {
      log::Debugln("REALITY localAddr: X25519MLKEM768: %v", group == kGroupX25519MLKEM768);
      X509* leaf = chain.front().get();
      EVP_PKEY* pub = X509_get0_pubkey(leaf);
      if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
        uint8_t raw[32];
        size_t len = sizeof raw;
        const ASN1_BIT_STRING* sig = nullptr;
        X509_get0_signature(&sig, nullptr, leaf);
        if (EVP_PKEY_get_raw_public_key(pub, raw, &len) == 1 && len == 32 && sig) {
          Bytes mac = Hmac(EVP_sha512(), verifier->auth_key, {raw, 32});
          if (ASN1_STRING_length(sig) == 64 &&
              std::memcmp(ASN1_STRING_get0_data(sig), mac.data(), 64) == 0) {
            verifier->verified = true;
            return Ok();
          }
        }
      }
      return ca::VerifyChain(chain, verifier->server_name, deps.roots, now());
    };
    auto conn = Conn::New(stream, conf);
    auto st = conn->BuildHandshakeState();
    if (!st) {
      bool retry = st.error().Text() == "nil keyShareKeys" || st.error().Text() == "nil ecdheKey";
      if (retry && attempt < 3) continue;
      co_return Fail(st.error());
    }
    if (ctx.Err()) co_return Fail(ctx.Err());
    auto hs = co_await conn->Handshake();
    if (!hs) co_return Fail(hs.error());
    log::Debugln("REALITY Authentication: %v, AEAD: %s", verifier->verified, "AES-256-GCM");
    if (verifier->verified) co_return conn;
    deps.spawn(Fallback(conn, server_name, shape->Client(), deps));
    co_return Fail(Error::New("REALITY authentication failed"));
  }
}

}  // namespace orvane::component::tls::client
