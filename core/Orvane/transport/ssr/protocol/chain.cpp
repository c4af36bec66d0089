// auth_chain_a and auth_chain_b: every chunk's HMAC-MD5 masks the next chunk's length and seeds
// its filler; payloads are RC4-encrypted under the user key and the first client hash.
#include <algorithm>
#include <cstring>

#include "common/bytes/endian.h"
#include "common/crypto/cipher/stream.h"
#include "transport/ssr/protocol/protocol.h"

namespace orvane::transport::ssr::protocol {

int ChainARandLength(int n, std::span<const uint8_t> hash, tools::XorShift128Plus& g) {
  if (n > 1440) return 0;
  g.InitFromBinAndLength(hash, n);
  if (n > 1300) return static_cast<int>(g.Next() % 31);
  if (n > 900) return static_cast<int>(g.Next() % 127);
  if (n > 400) return static_cast<int>(g.Next() % 521);
  return static_cast<int>(g.Next() % 1021);
}

ChainBSizes ChainBInitDataSize(std::span<const uint8_t> key) {
  ChainBSizes s;
  tools::XorShift128Plus g;
  g.InitFromBin(key);
  auto fill = [&g](std::vector<int>& list, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) list.push_back(static_cast<int>(g.Next() % 2340 % 2040 % 1440));
    std::sort(list.begin(), list.end());
  };
  fill(s.list1, (g.Next() & 7) + 4);
  fill(s.list2, (g.Next() & 15) + 8);
  return s;
}

int ChainBRandLength(const ChainBSizes& s, int overhead, int n, std::span<const uint8_t> hash,
                     tools::XorShift128Plus& g) {
  if (n >= 1440) return 0;
  g.InitFromBinAndLength(hash, n);
  const int want = n + overhead;
  auto pick = [&](const std::vector<int>& list, size_t& p, size_t& q) {
    p = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), want) - list.begin());
    q = p + static_cast<size_t>(g.Next() % list.size());
    return q < list.size();
  };
  size_t p = 0, q = 0;
  if (pick(s.list1, p, q)) return s.list1[q] - n - overhead;
  if (pick(s.list2, p, q)) return s.list2[q] - n - overhead;
  if (q < p + s.list2.size() - 1) return 0;
  if (n > 1300) return static_cast<int>(g.Next() % 31);
  if (n > 900) return static_cast<int>(g.Next() % 127);
  if (n > 400) return static_cast<int>(g.Next() % 521);
  return static_cast<int>(g.Next() % 1021);
}

namespace {

Error NewErr(const char* text) { return Error::New(text); }

class AuthChain final : public Protocol {
 public:
  // Template.
  AuthChain(BasePtr b, std::string salt, bool chain_b)
      : base_(std::move(b)),
        salt_(std::move(salt)),
        chain_b_(chain_b),
        auth_(std::make_shared<AuthState>()),
        user_(std::make_shared<UserData>(InitUserData(*base_, salt_, nullptr))) {}
  // Instance (stream when `stream`, else datagram).
  AuthChain(const AuthChain& t, bool stream, std::span<const uint8_t> iv)
      : base_(t.base_), salt_(t.salt_), chain_b_(t.chain_b_), user_(t.user_),
        iv_(iv.begin(), iv.end()) {
    if (stream) {
      conn_auth_ = t.auth_->Next();
      if (chain_b_) sizes_ = ChainBInitDataSize(base_->key);
    }
  }

  Status Decode(tools::Buffer& dst, tools::Buffer& src) override {
    if (raw_) {
      dst.Write(src.Bytes());
      src.Reset();
      return Ok();
    }
    if (!decrypter_) {
      src.Reset();
      return Fail(NewErr("auth_chain decode data before the first write"));
    }
    while (src.Len() > 4) {
      const uint8_t* p = src.data();
      tools::Bytes key = user_->user_key;
      bytes::AppendLE32(key, recv_id_);
      const int n = bytes::LoadLE16(p) ^ bytes::LoadLE16(last_server_hash_.data() + 14);
      const int r = RandLength(n, last_server_hash_, random_server_);
      if (n + r > 4095) {
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_chain decode data wrong length"));
      }
      const size_t total = size_t(n + r + 4);
      if (src.Len() < total) break;
      auto mac = tools::HmacMD5(key, {p, size_t(n + r + 2)});
      if (!tools::ConstantTimeEqual({mac.data(), 2}, {p + n + r + 2, 2})) {
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_chain decode data wrong checksum"));
      }
      if (recv_id_ == 1 && n < 2) {
        // The first server chunk leads with two bytes that are not payload.
        raw_ = true;
        src.Reset();
        return Fail(NewErr("auth_chain decode data wrong length"));
      }
      last_server_hash_ = std::move(mac);
      size_t start = 2;
      if (n > 0 && r > 0) start += ChainPos(random_server_.Next(), uint64_t(r));
      tools::Bytes plain(p + start, p + start + n);
      if (auto s = decrypter_->XorKeyStream(plain.data(), plain.data(), plain.size()); !s) return s;
      dst.Write(std::span<const uint8_t>(plain).subspan(recv_id_ == 1 ? 2 : 0));
      recv_id_++;
      src.Advance(total);
    }
    return Ok();
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override {
    if (b.size() < 9) return Fail(NewErr("auth_chain decode data wrong length"));
    auto mac = tools::HmacMD5(user_->user_key, b.first(b.size() - 1));
    if (mac[0] != b.back()) return Fail(NewErr("auth_chain decode data wrong checksum"));
    auto d = tools::HmacMD5(base_->key, b.subspan(b.size() - 8, 7));
    random_server_.InitFromBin(d);
    const size_t r = random_server_.Next() % 127;
    if (b.size() < 8 + r) return Fail(NewErr("auth_chain decode data wrong length"));
    auto payload = b.first(b.size() - 8 - r);
    crypto::cipher::Rc4 rc4(ChainRC4Key(user_->user_key, d));
    if (auto s = rc4.XorKeyStream(payload.data(), payload.data(), payload.size()); !s) {
      return Fail(s.error());
    }
    return payload;
  }

  Status EncodePacket(tools::Bytes& dst, std::span<const uint8_t> b) override {
    uint8_t a[3];
    tools::RandBytes(a);
    auto d = tools::HmacMD5(base_->key, a);
    random_client_.InitFromBin(d);
    const size_t r = random_client_.Next() % 127;
    const size_t at = dst.size();
    tools::Append(dst, b);
    crypto::cipher::Rc4 rc4(ChainRC4Key(user_->user_key, d));
    if (auto s = rc4.XorKeyStream(dst.data() + at, dst.data() + at, b.size()); !s) {
      dst.resize(at);
      return s;
    }
    const size_t fill = dst.size();
    dst.resize(fill + r);
    tools::RandBytes(std::span<uint8_t>(dst).subspan(fill));
    dst.insert(dst.end(), a, a + 3);
    bytes::AppendLE32(dst, bytes::LoadLE32(user_->user_id.data()) ^ bytes::LoadLE32(d.data()));
    auto mac = tools::HmacMD5(user_->user_key, std::span<const uint8_t>(dst).subspan(at));
    dst.push_back(mac[0]);
    return Ok();
  }

  Status Encode(tools::Bytes& dst, std::span<const uint8_t> b) override {
    if (!sent_header_) {
      const size_t k = GetDataLength(b);
      if (auto s = PackAuthData(dst, b.first(k)); !s) return s;
      sent_header_ = true;
      b = b.subspan(k);
    }
    while (b.size() > 2800) {
      if (auto s = PackData(dst, b.first(2800)); !s) return s;
      b = b.subspan(2800);
    }
    if (!b.empty()) return PackData(dst, b);
    return Ok();
  }

  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override {
    return std::make_shared<protocol::PacketConn>(
        std::move(c), std::make_unique<AuthChain>(*this, false, std::span<const uint8_t>()));
  }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const override {
    return std::make_shared<Conn>(std::move(c), std::make_unique<AuthChain>(*this, true, iv));
  }

 private:
  int RandLength(int n, std::span<const uint8_t> hash, tools::XorShift128Plus& g) const {
    return chain_b_ ? ChainBRandLength(sizes_, base_->overhead, n, hash, g)
                    : ChainARandLength(n, hash, g);
  }

  Status PackAuthData(tools::Bytes& dst, std::span<const uint8_t> d) {
    uint8_t c[4];
    tools::RandBytes(c);
    tools::Bytes mac_key = iv_;
    tools::Append(mac_key, base_->key);
    last_client_hash_ = tools::HmacMD5(mac_key, c);
    const auto rc4_key = ChainRC4Key(user_->user_key, last_client_hash_);
    encrypter_ = std::make_unique<crypto::cipher::Rc4>(rc4_key);
    decrypter_ = std::make_unique<crypto::cipher::Rc4>(rc4_key);
    const size_t at = dst.size();
    dst.insert(dst.end(), c, c + 4);
    dst.insert(dst.end(), last_client_hash_.begin(), last_client_hash_.begin() + 8);
    bytes::AppendLE32(dst, bytes::LoadLE32(user_->user_id.data()) ^
                               bytes::LoadLE32(last_client_hash_.data() + 8));
    if (auto s = PutEncryptedData(dst, user_->user_key, salt_, conn_auth_, *base_->clock,
                                  static_cast<uint16_t>(base_->overhead), 0);
        !s) {
      dst.clear();
      return s;
    }
    last_server_hash_ =
        tools::HmacMD5(user_->user_key, std::span<const uint8_t>(dst).subspan(at + 12, 20));
    dst.insert(dst.end(), last_server_hash_.begin(), last_server_hash_.begin() + 4);
    return PackData(dst, d);
  }

  Status PackData(tools::Bytes& dst, std::span<const uint8_t> d) {
    tools::Bytes enc(d.begin(), d.end());
    if (auto s = encrypter_->XorKeyStream(enc.data(), enc.data(), enc.size()); !s) return s;
    tools::Bytes key = user_->user_key;
    bytes::AppendLE32(key, pack_id_);
    pack_id_++;
    const size_t at = dst.size();
    bytes::AppendLE16(
        dst, static_cast<uint16_t>(d.size() ^ bytes::LoadLE16(last_client_hash_.data() + 14)));
    const int r = RandLength(static_cast<int>(d.size()), last_client_hash_, random_client_);
    auto random = [&dst](size_t n) {
      const size_t from = dst.size();
      dst.resize(from + n);
      tools::RandBytes(std::span<uint8_t>(dst).subspan(from));
    };
    if (d.empty()) {
      random(size_t(r));
    } else if (r == 0) {
      tools::Append(dst, enc);
    } else {
      const size_t s = ChainPos(random_client_.Next(), uint64_t(r));
      random(s);
      tools::Append(dst, enc);
      random(size_t(r) - s);
    }
    last_client_hash_ = tools::HmacMD5(key, std::span<const uint8_t>(dst).subspan(at));
    dst.insert(dst.end(), last_client_hash_.begin(), last_client_hash_.begin() + 2);
    return Ok();
  }

  BasePtr base_;
  std::string salt_;
  bool chain_b_;
  std::shared_ptr<AuthState> auth_;  // template only
  std::shared_ptr<const UserData> user_;
  AuthData conn_auth_;
  tools::Bytes iv_;
  ChainBSizes sizes_;
  bool sent_header_ = false;
  bool raw_ = false;
  tools::Bytes last_client_hash_ = tools::Bytes(16);
  tools::Bytes last_server_hash_ = tools::Bytes(16);
  std::unique_ptr<crypto::cipher::Rc4> encrypter_, decrypter_;
  tools::XorShift128Plus random_client_, random_server_;
  uint32_t pack_id_ = 1;
  uint32_t recv_id_ = 1;
};

}  // namespace

ProtocolPtr NewAuthChainA(BasePtr b) {
  return std::make_shared<AuthChain>(std::move(b), "auth_chain_a", false);
}
ProtocolPtr NewAuthChainB(BasePtr b) {
  return std::make_shared<AuthChain>(std::move(b), "auth_chain_b", true);
}

}  // namespace orvane::transport::ssr::protocol
