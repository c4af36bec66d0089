#include "component/ech/echparser.h"

#include "common/bytes/endian.h"

namespace orvane::component::ech {

namespace {

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t* v) {
    if (b_.empty()) return false;
    *v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(uint16_t* v) {
    if (b_.size() < 2) return false;
    *v = bytes::LoadBE16(b_.data());
    b_ = b_.subspan(2);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>* out) {
    if (b_.size() < n) return false;
    *out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  bool Prefixed8(std::span<const uint8_t>* out) {
    uint8_t n;
    return U8(&n) && Bytes(n, out);
  }
  bool Prefixed16(std::span<const uint8_t>* out) {
    uint16_t n;
    return U16(&n) && Bytes(n, out);
  }
  bool Empty() const { return b_.empty(); }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace

Error EchConfigErr(const std::string& field) {
  if (field.empty()) return Error::New("tls: malformed ECHConfig");
  return Error::New("tls: malformed ECHConfig, invalid " + field + " field");
}

Result<std::pair<bool, ECHConfig>> ParseECHConfig(std::span<const uint8_t> data) {
  Cursor c(data);
  ECHConfig cfg;
  if (!c.U16(&cfg.Version)) return Fail(EchConfigErr("version"));
  if (!c.U16(&cfg.Length)) return Fail(EchConfigErr("length"));
  if (data.size() < size_t(cfg.Length) + 4) return Fail(EchConfigErr("length"));
  cfg.raw.assign(data.begin(), data.begin() + cfg.Length + 4);
  if (cfg.Version != kECHVersion) return std::make_pair(true, ECHConfig{});
  std::span<const uint8_t> pub, suites, name, exts;
  if (!c.U8(&cfg.ConfigID)) return Fail(EchConfigErr("config_id"));
  if (!c.U16(&cfg.KemID)) return Fail(EchConfigErr("kem_id"));
  if (!c.Prefixed16(&pub)) return Fail(EchConfigErr("public_key"));
  cfg.PublicKey.assign(pub.begin(), pub.end());
  if (!c.Prefixed16(&suites)) return Fail(EchConfigErr("cipher_suites"));
  Cursor sc(suites);
  while (!sc.Empty()) {
    ECHCipher s;
    if (!sc.U16(&s.KDFID)) return Fail(EchConfigErr("cipher_suites kdf_id"));
    if (!sc.U16(&s.AEADID)) return Fail(EchConfigErr("cipher_suites aead_id"));
    cfg.SymmetricCipherSuite.push_back(s);
  }
  if (!c.U8(&cfg.MaxNameLength)) return Fail(EchConfigErr("maximum_name_length"));
  if (!c.Prefixed8(&name)) return Fail(EchConfigErr("public_name"));
  cfg.PublicName.assign(name.begin(), name.end());
  if (!c.Prefixed16(&exts)) return Fail(EchConfigErr("extensions"));
  Cursor ec(exts);
  while (!ec.Empty()) {
    ECHExtension e;
    std::span<const uint8_t> d;
    if (!ec.U16(&e.Type)) return Fail(EchConfigErr("extensions type"));
    if (!ec.Prefixed16(&d)) return Fail(EchConfigErr("extensions data"));
    e.Data.assign(d.begin(), d.end());
    cfg.Extensions.push_back(std::move(e));
  }
  return std::make_pair(false, std::move(cfg));
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  if (data.size() < 2 || (size_t(data[0]) << 8 | data[1]) != data.size() - 2)
    return Fail(Error::New("tls: malformed ECHConfigList"));
  std::vector<ECHConfig> out;
  auto rest = data.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(Error::New("tls: malformed ECHConfig"));
    auto one = ParseECHConfig(rest);
    if (!one) return Fail(one.error());
    size_t len = (size_t(rest[2]) << 8 | rest[3]) + 4;
    rest = rest.subspan(len);
    if (!one->first) out.push_back(std::move(one->second));
  }
  return out;
}

}  // namespace orvane::component::ech
