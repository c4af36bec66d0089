/*
 * Turns the REALITY and ECH option sections into settings for a handshake, checking their text on
 * the way. The REALITY half is plain decoding into a config. The ECH half builds a callback that
 * yields a config list, either decoded once from the options or looked up per connection;
 * ClientHandle calls it before a handshake and writes the list into that connection's Config. A
 * section that is off gives a success with an empty value, not an error.
 */
#include "component/tls/client/options.h"

#include "common/base64/base64.h"
#include "common/errors/error.h"

namespace orvane::component::tls::client {

namespace {

// Strict Base64 (one text per value): raw URL-safe for keys, padded standard for config lists.
std::optional<Bytes> DecodeBase64(const std::string& s, bool url_unpadded) {
  auto enc = (url_unpadded ? base64::kRawURLEncoding : base64::kStdEncoding).Strict();
  auto d = base64::Decode(enc, s);
  if (!d) return std::nullopt;
  return Bytes(d->begin(), d->end());
}

}  // namespace

Result<std::optional<RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<RealityConfig>();
  auto key = DecodeBase64(PublicKey, true);
  if (!key || key->size() != 32) return Fail(Error::New("invalid REALITY public key"));
  RealityConfig cfg;
  std::copy(key->begin(), key->end(), cfg.PublicKey.begin());
  // Whole bytes are counted first: 18 digits make 9 and fail here, while 17 give 17 / 2 = 8, pass,
  // and fail as an odd length below.
  if (ShortID.size() / 2 > 8) return Fail(Error::New("invalid REALITY short id"));
  if (ShortID.size() % 2 != 0) return Fail(Error::New("invalid REALITY short ID"));
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(ShortID[i]), lo = hex(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid REALITY short ID"));
    // Two digits make one byte: "a3" gives 10 << 4 | 3 = 0xa3.
    cfg.ShortID[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  cfg.SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return std::optional<RealityConfig>(cfg);
}

Status ECHSettings::ClientHandle(const context::Context& ctx, Config& cfg) const {
  auto list = GetEncryptedClientHelloConfigList(ctx, cfg.tls->server_name);
  // A failed lookup returns before cfg is touched.
  if (!list) return Fail(Errorf("resolve ECH config error: %w", list.error()));
  cfg.ech_config_list = std::move(*list);
  // ECH needs TLS 1.3: bounds that are set and lower are raised; unset bounds stay unset.
  auto tls = std::make_shared<ca::ClientConfig>(*cfg.tls);
  if (tls->min_version != 0 && tls->min_version < 0x0304) tls->min_version = 0x0304;
  if (tls->max_version != 0 && tls->max_version < 0x0304) tls->max_version = 0x0304;
  // The bounds were edited on a copy, so other holders of the old shared object keep theirs.
  cfg.tls = std::move(tls);
  return Ok();
}

Result<std::shared_ptr<ECHSettings>> ECHOptions::Parse(
    std::function<Result<Bytes>(const context::Context&, const std::string& name)> lookup) const {
  if (!Enable) return std::shared_ptr<ECHSettings>();
  auto s = std::make_shared<ECHSettings>();
  if (!Config.empty()) {
    auto list = DecodeBase64(Config, false);
    if (!list) return Fail(Errorf("base64 decode ech config string failed: %v",
                                  std::string("illegal base64 data")));
    Bytes fixed = std::move(*list);
    // The list is captured by value, since the callback outlives this call.
    s->GetEncryptedClientHelloConfigList = [fixed](const context::Context&, const std::string&) {
      return Result<Bytes>(fixed);
    };
    return s;
  }
  std::string query = QueryServerName;
  s->GetEncryptedClientHelloConfigList = [query, lookup](const context::Context& ctx,
                                                         const std::string& server_name) {
    // A configured query name wins over the connection's own server name.
    return lookup(ctx, query.empty() ? server_name : query);
  };
  return s;
}

}  // namespace orvane::component::tls::client
