// auth_sha1_v4, auth_aes128_md5 and auth_aes128_sha1.
#include <cstring>

#include "common/bufpool/bufpool.h"
#include "common/bytes/endian.h"
#include "transport/ssr/protocol/protocol.h"

namespace orvane::transport::ssr::protocol {

namespace {

Error NewErr(const char* text) { return Error::New(text); }

// auth_sha1_v4 -------------------------------------------------------------------------------

size_t Sha1V4RandLength(size_t n) {
  if (n > 1200) return 0;
  if (n <= 400) return tools::RandIntn(512);
  return tools::RandIntn(256);
}

class AuthSHA1V4 final : public Protocol {
 public:
  AuthSHA1V4(BasePtr b, std::shared_ptr<AuthState> auth) : base_(std::move(b)), auth_(std::move(auth)) {}
  AuthSHA1V4(BasePtr b, AuthData a, std::span<const uint8_t> iv)
      : base_(std::move(b)), conn_auth_(a), iv_(iv.begin(), iv.end()) {}

  Status Decode(tools::Buffer& dst, tools::Buffer& src) override {
    if (raw_) {
      dst.Write(src.Bytes());
      src.Reset();
      return Ok();
    }
    while (src.Len() > 4) {
      const uint8_t* p = src.data();
      const uint32_t crc = tools::Crc32({p, 2}) & 0xFFFF;
      if (crc != bytes::LoadLE16(p + 2)) {
        src.Reset();
        return Fail(NewErr("auth_sha1_v4 decode data wrong crc32"));
      }
      const size_t len = bytes::LoadBE16(p);
      if (len < 7 || len > 8191) {
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_sha1_v4 decode data wrong length"));
      }
      if (src.Len() < len) break;
      if (tools::Adler32({p, len - 4}) != bytes::LoadLE32(p + len - 4)) {
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_sha1_v4 decode data wrong adler32"));
      }
      const size_t start = p[4] == 0xFF ? size_t(bytes::LoadBE16(p + 5)) + 4 : size_t(p[4]) + 4;
      if (start > len - 4) {
        // A random part that reaches past the payload's end.
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_sha1_v4 decode data wrong length"));
      }
      dst.Write({p + start, len - 4 - start});
      src.Advance(len);
    }
    return Ok();
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override { return b; }
  Status EncodePacket(tools::Bytes& dst, std::span<const uint8_t> b) override {
    tools::Append(dst, b);
    return Ok();
  }
  Status Encode(tools::Bytes& dst, std::span<const uint8_t> b) override {
    if (!sent_header_) {
      const size_t k = GetDataLength(b);
      PackAuthData(dst, b.first(k));
      sent_header_ = true;
      b = b.subspan(k);
    }
    while (b.size() > 8100) {
      PackData(dst, b.first(8100));
      b = b.subspan(8100);
    }
    if (!b.empty()) PackData(dst, b);
    return Ok();
  }
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override { return c; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const override {
    return std::make_shared<Conn>(std::move(c),
                                  std::make_unique<AuthSHA1V4>(base_, auth_->Next(), iv));
  }

 private:
  void PackAuthData(tools::Bytes& dst, std::span<const uint8_t> d) {
    const size_t r = Sha1V4RandLength(d.size() + 12);
    const size_t total = d.size() + r + (r < 128 ? 29 : 31);
    const size_t at = dst.size();
    bytes::AppendBE16(dst, static_cast<uint16_t>(total));
    tools::Bytes crc_in;
    bytes::AppendBE16(crc_in, static_cast<uint16_t>(total));
    tools::Append(crc_in, tools::AsBytes("auth_sha1_v4"));
    tools::Append(crc_in, base_->key);
    bytes::AppendLE32(dst, tools::Crc32(crc_in));
    PackRandData(dst, r, true);
    PutAuthData(dst, conn_auth_, *base_->clock);
    tools::Append(dst, d);
    tools::Bytes mac_key = iv_;
    tools::Append(mac_key, base_->key);
    auto mac = tools::HmacSHA1(mac_key, std::span<const uint8_t>(dst).subspan(at));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 10);
  }

  void PackData(tools::Bytes& dst, std::span<const uint8_t> d) {
    const size_t r = Sha1V4RandLength(d.size());
    const size_t len = d.size() + r + (r < 128 ? 9 : 11);
    const size_t at = dst.size();
    bytes::AppendBE16(dst, static_cast<uint16_t>(len));
    const uint32_t crc = tools::Crc32(std::span<const uint8_t>(dst).subspan(at, 2));
    bytes::AppendLE16(dst, static_cast<uint16_t>(crc & 0xFFFF));
    PackRandData(dst, r, true);
    tools::Append(dst, d);
    bytes::AppendLE32(dst, tools::Adler32(std::span<const uint8_t>(dst).subspan(at)));
  }

  BasePtr base_;
  std::shared_ptr<AuthState> auth_;  // template only
  AuthData conn_auth_;
  tools::Bytes iv_;
  bool sent_header_ = false;
  bool raw_ = false;
};

// auth_aes128_* -------------------------------------------------------------------------------

struct AES128Function {
  const char* salt;
  tools::Bytes (*hmac)(std::span<const uint8_t>, std::span<const uint8_t>);
  tools::Bytes (*digest)(std::span<const uint8_t>);
};
const AES128Function kMD5{"auth_aes128_md5", tools::HmacMD5, tools::MD5Sum};
const AES128Function kSHA1{"auth_aes128_sha1", tools::HmacSHA1, tools::SHA1Sum};

// The filler length of a data chunk of n bytes in a write of f bytes.
size_t AES128RandLength(size_t n, size_t f, int overhead) {
  if (f >= static_cast<size_t>(32768 - overhead)) return 0;
  const int64_t rev = 1451 - static_cast<int64_t>(n);
  if (rev == 0) return 0;
  if (rev < 0) {
    if (rev > -1460) return tools::RandIntn(static_cast<uint64_t>(2911 - int64_t(n)));
    return tools::RandIntn(32);
  }
  if (n <= 900) return static_cast<size_t>(static_cast<double>(rev) * tools::RandFloat());
  return tools::RandIntn(static_cast<uint64_t>(rev));
}

class AuthAES128 final : public Protocol {
 public:
  // Template.
  AuthAES128(BasePtr b, const AES128Function* f)
      : base_(std::move(b)),
        f_(f),
        auth_(std::make_shared<AuthState>()),
        user_(std::make_shared<UserData>(InitUserData(*base_, f->salt, f->digest))) {}
  // Instance.
  AuthAES128(const AuthAES128& t, AuthData a, std::span<const uint8_t> iv)
      : base_(t.base_), f_(t.f_), user_(t.user_), conn_auth_(a), iv_(iv.begin(), iv.end()) {}

  Status Decode(tools::Buffer& dst, tools::Buffer& src) override {
    if (raw_) {
      dst.Write(src.Bytes());
      src.Reset();
      return Ok();
    }
    while (src.Len() > 4) {
      const uint8_t* p = src.data();
      auto key = ChunkKey(recv_id_);
      auto mac = f_->hmac(key, {p, 2});
      if (!tools::ConstantTimeEqual({mac.data(), 2}, {p + 2, 2})) {
        src.Reset();
        return Fail(NewErr("auth_aes128 decode data wrong mac"));
      }
      const size_t len = bytes::LoadLE16(p);
      if (len < 7 || len > 8191) {
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_aes128 decode data wrong length"));
      }
      if (src.Len() < len) break;
      auto sum = f_->hmac(key, {p, len - 4});
      if (!tools::ConstantTimeEqual({sum.data(), 4}, {p + len - 4, 4})) {
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_aes128 decode data wrong checksum"));
      }
      recv_id_++;
      const size_t start = p[4] == 0xFF ? size_t(bytes::LoadLE16(p + 5)) + 4 : size_t(p[4]) + 4;
      if (start > len - 4) {
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_aes128 decode data wrong length"));
      }
      dst.Write({p + start, len - 4 - start});
      src.Advance(len);
    }
    return Ok();
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override {
    if (b.size() < 4) return Fail(NewErr("auth_aes128 decode data wrong length"));
    auto mac = f_->hmac(base_->key, b.first(b.size() - 4));
    if (!tools::ConstantTimeEqual({mac.data(), 4}, b.last(4))) {
      return Fail(NewErr("auth_aes128 decode data wrong checksum"));
    }
    return b.first(b.size() - 4);
  }

  Status EncodePacket(tools::Bytes& dst, std::span<const uint8_t> b) override {
    const size_t at = dst.size();
    tools::Append(dst, b);
    dst.insert(dst.end(), user_->user_id.begin(), user_->user_id.end());
    auto mac = f_->hmac(user_->user_key, std::span<const uint8_t>(dst).subspan(at));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 4);
    return Ok();
  }

  Status Encode(tools::Bytes& dst, std::span<const uint8_t> b) override {
    const size_t whole = b.size();
    if (!sent_header_) {
      const size_t k = GetDataLength(b);
      if (auto s = PackAuthData(dst, b.first(k)); !s) return s;
      sent_header_ = true;
      b = b.subspan(k);
    }
    while (b.size() > 8100) {
      PackData(dst, b.first(8100), whole);
      b = b.subspan(8100);
    }
    if (!b.empty()) PackData(dst, b, whole);
    return Ok();
  }

  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override {
    return std::make_shared<protocol::PacketConn>(std::move(c),
                                                  std::make_unique<AuthAES128>(*this, AuthData{},
                                                                               std::span<const uint8_t>()));
  }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const override {
    return std::make_shared<Conn>(std::move(c),
                                  std::make_unique<AuthAES128>(*this, auth_->Next(), iv));
  }

  const UserData& user() const { return *user_; }
  AuthState& auth() const { return *auth_; }

 private:
  tools::Bytes ChunkKey(uint32_t id) const {
    tools::Bytes k = user_->user_key;
    bytes::AppendLE32(k, id);
    return k;
  }

  Status PackAuthData(tools::Bytes& dst, std::span<const uint8_t> d) {
    if (d.empty()) return Ok();
    const size_t r = d.size() <= 400 ? tools::RandIntn(1024) : tools::RandIntn(512);
    tools::Bytes mac_key = iv_;
    tools::Append(mac_key, base_->key);
    tools::Bytes pkt;
    pkt.push_back(static_cast<uint8_t>(tools::RandIntn(256)));
    auto h0 = f_->hmac(mac_key, std::span<const uint8_t>(pkt).first(1));
    pkt.insert(pkt.end(), h0.begin(), h0.begin() + 6);
    pkt.insert(pkt.end(), user_->user_id.begin(), user_->user_id.end());
    if (auto s = PutEncryptedData(pkt, user_->user_key, f_->salt, conn_auth_, *base_->clock,
                                  static_cast<uint16_t>(d.size() + r + 35),
                                  static_cast<uint16_t>(r));
        !s) {
      dst.clear();
      return s;
    }
    auto h1 = f_->hmac(mac_key, std::span<const uint8_t>(pkt).subspan(7, 20));
    pkt.insert(pkt.end(), h1.begin(), h1.begin() + 4);
    const size_t at = pkt.size();
    pkt.resize(at + r);
    tools::RandBytes(std::span<uint8_t>(pkt).subspan(at));
    tools::Append(pkt, d);
    auto h2 = f_->hmac(user_->user_key, pkt);
    pkt.insert(pkt.end(), h2.begin(), h2.begin() + 4);
    tools::Append(dst, pkt);
    return Ok();
  }

  void PackData(tools::Bytes& dst, std::span<const uint8_t> d, size_t whole) {
    const size_t r = AES128RandLength(d.size(), whole, base_->overhead);
    auto key = ChunkKey(pack_id_);
    pack_id_++;
    const size_t len = d.size() + r + (r < 128 ? 9 : 11);
    const size_t at = dst.size();
    bytes::AppendLE16(dst, static_cast<uint16_t>(len));
    auto h = f_->hmac(key, std::span<const uint8_t>(dst).subspan(at, 2));
    dst.insert(dst.end(), h.begin(), h.begin() + 2);
    PackRandData(dst, r, false);
    tools::Append(dst, d);
    auto sum = f_->hmac(key, std::span<const uint8_t>(dst).subspan(at));
    dst.insert(dst.end(), sum.begin(), sum.begin() + 4);
  }

  BasePtr base_;
  const AES128Function* f_;
  std::shared_ptr<AuthState> auth_;  // template only
  std::shared_ptr<const UserData> user_;
  AuthData conn_auth_;
  tools::Bytes iv_;
  bool sent_header_ = false;
  bool raw_ = false;
  uint32_t pack_id_ = 1;
  uint32_t recv_id_ = 1;
};

}  // namespace

ProtocolPtr NewAuthSHA1V4(BasePtr b) {
  return std::make_shared<AuthSHA1V4>(std::move(b), std::make_shared<AuthState>());
}
ProtocolPtr NewAuthAES128MD5(BasePtr b) { return std::make_shared<AuthAES128>(std::move(b), &kMD5); }
ProtocolPtr NewAuthAES128SHA1(BasePtr b) {
  return std::make_shared<AuthAES128>(std::move(b), &kSHA1);
}

}  // namespace orvane::transport::ssr::protocol
