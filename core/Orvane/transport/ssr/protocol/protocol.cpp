#include "transport/ssr/protocol/protocol.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

#include "common/base64/base64.h"
#include "common/bufpool/bufpool.h"
#include "common/bytes/endian.h"
#include "common/crypto/kdf/kdf.h"
#include "log/log.h"

namespace orvane::transport::ssr::protocol {

namespace {

struct Entry {
  int overhead;
  ProtocolPtr (*make)(BasePtr);
};

const std::map<std::string, Entry, std::less<>>& Registry() {
  static const std::map<std::string, Entry, std::less<>> r = {
      {"origin", {0, NewOrigin}},
      {"auth_sha1_v4", {7, NewAuthSHA1V4}},
      {"auth_aes128_md5", {9, NewAuthAES128MD5}},
      {"auth_aes128_sha1", {9, NewAuthAES128SHA1}},
      {"auth_chain_a", {4, NewAuthChainA}},
      {"auth_chain_b", {4, NewAuthChainB}},
  };
  return r;
}

uint32_t UnixNow(const clock::Clock& c) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(c.WallNow().time_since_epoch()).count());
}

// origin: no framing at all.
class Origin final : public Protocol {
 public:
  Status Decode(tools::Buffer& dst, tools::Buffer& src) override {
    dst.Write(src.Bytes());
    src.Reset();
    return Ok();
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override { return b; }
  Status Encode(tools::Bytes& dst, std::span<const uint8_t> b) override {
    tools::Append(dst, b);
    return Ok();
  }
  Status EncodePacket(tools::Bytes& dst, std::span<const uint8_t> b) override {
    tools::Append(dst, b);
    return Ok();
  }
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override { return c; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t>) const override { return c; }
};

}  // namespace

ProtocolPtr NewOrigin(BasePtr) { return std::make_shared<Origin>(); }

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  const auto& r = Registry();
  auto it = r.find(name);
  if (it == r.end()) return Fail(Errorf("protocol %s not supported", name));
  base.overhead += it->second.overhead;
  return it->second.make(std::make_shared<const Base>(base));
}

std::vector<std::string_view> ProtocolNames() {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : Registry()) out.push_back(k);
  return out;
}

AuthData AuthState::Next() {
  std::lock_guard<std::mutex> l(mu_);
  if (d_.connection_id == 0 || d_.connection_id > 0xFF000000u) {
    tools::RandBytes(d_.client_id);
    d_.connection_id = static_cast<uint32_t>((tools::RandU64() >> 32) & 0xFFFFFF);
  }
  d_.connection_id++;
  return d_;
}

size_t GetDataLength(std::span<const uint8_t> b) {
  size_t head = 30;
  if (b.size() >= 2) {
    switch (b[0] & 7) {
      case 1: head = 7; break;
      case 3: head = size_t(b[1]) + 4; break;
      case 4: head = 19; break;
      default: head = 30; break;
    }
  }
  return std::min(b.size(), head + tools::RandIntn(32));
}

void PutAuthData(tools::Bytes& dst, const AuthData& a, const clock::Clock& c) {
  bytes::AppendLE32(dst, UnixNow(c));
  dst.insert(dst.end(), a.client_id.begin(), a.client_id.end());
  bytes::AppendLE32(dst, a.connection_id);
}

Status PutEncryptedData(tools::Bytes& dst, std::span<const uint8_t> user_key,
                        std::string_view salt, const AuthData& a, const clock::Clock& c,
                        uint16_t x, uint16_t y) {
  tools::Bytes block;
  PutAuthData(block, a, c);
  bytes::AppendLE16(block, x);
  bytes::AppendLE16(block, y);
  std::string pass = base64::Encode(
      base64::kStdEncoding,
      std::string_view(reinterpret_cast<const char*>(user_key.data()), user_key.size()));
  pass.append(salt);
  const auto key = crypto::kdf::BytesToKeyMd5(pass, 16);
  uint8_t iv[16] = {}, out[32];
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &n1, block.data(), 16) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out + n1, &n2) == 1 && n1 + n2 == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    Error e = Error::New("aes-128-cbc failed");
    log::Warnln("New cipher error: %s", e.Text());
    return Fail(e);
  }
  dst.insert(dst.end(), out, out + 16);
  return Ok();
}

UserData InitUserData(const Base& b, std::string_view salt,
                      tools::Bytes (*digest)(std::span<const uint8_t>)) {
  UserData u;
  std::vector<std::string_view> parts;
  std::string_view p = b.param;
  for (;;) {
    size_t at = p.find(':');
    parts.push_back(p.substr(0, at));
    if (at == std::string_view::npos) break;
    p = p.substr(at + 1);
  }
  if (parts.size() >= 2) {
    uint32_t id = 0;
    const auto s = parts[0];
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id, 10);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", salt);
    } else {
      for (int i = 0; i < 4; ++i) u.user_id[i] = uint8_t(id >> (8 * i));
      if (digest) {
        u.user_key = digest(tools::AsBytes(parts[1]));
      } else {
        u.user_key.assign(parts[1].begin(), parts[1].end());
      }
    }
  }
  if (u.user_key.empty()) {
    u.user_key = b.key;
    tools::RandBytes(u.user_id);
  }
  return u;
}

void PackRandData(tools::Bytes& dst, size_t r, bool big_endian) {
  if (r > 127) {
    dst.push_back(0xFF);
    if (big_endian) {
      bytes::AppendBE16(dst, static_cast<uint16_t>(r + 3));
    } else {
      bytes::AppendLE16(dst, static_cast<uint16_t>(r + 3));
    }
  } else {
    dst.push_back(static_cast<uint8_t>(r + 1));
  }
  const size_t at = dst.size();
  dst.resize(at + r);
  tools::RandBytes(std::span<uint8_t>(dst).subspan(at));
}

std::vector<uint8_t> ChainRC4Key(std::span<const uint8_t> user_key,
                                 std::span<const uint8_t> hash) {
  auto b64 = [](std::span<const uint8_t> x) {
    return base64::Encode(base64::kStdEncoding,
                          std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
  };
  return crypto::kdf::BytesToKeyMd5(b64(user_key) + b64(hash), 16);
}

net::Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  for (;;) {
    if (decoded_.Len() > 0) {
      const size_t n = std::min(b.size(), decoded_.Len());
      std::memcpy(b.data(), decoded_.data(), n);
      decoded_.Advance(n);
      co_return n;
    }
    bufpool::Block tmp = bufpool::Get(32768);
    auto r = co_await next_->Read(tmp.Bytes());
    if (!r) co_return Fail(r.error());
    under_.Write(tmp.Bytes().first(*r));
    if (auto s = p_->Decode(decoded_, under_); !s) co_return Fail(s.error());
  }
}

net::Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  tools::Bytes out;
  out.reserve(b.size() + 64);
  if (auto s = p_->Encode(out, b); !s) co_return Fail(s.error());
  if (!out.empty()) {
    auto w = co_await next_->Write(out);
    if (!w) co_return Fail(w.error());
  }
  co_return b.size();
}

net::Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await next_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  auto payload = p_->DecodePacket(b.first(r->n));
  if (!payload) co_return Fail(payload.error());
  std::memmove(b.data(), payload->data(), payload->size());
  co_return net::ReadFromResult{payload->size(), r->addr};
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b,
                                              const net::NetAddr& addr) {
  tools::Bytes out;
  out.reserve(b.size() + 160);
  if (auto s = p_->EncodePacket(out, b); !s) co_return Fail(s.error());
  auto w = co_await next_->WriteTo(out, addr);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

net::Task<Result<net::Datagram>> PacketConn::WaitReadFrom() {
  auto d = co_await next_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  auto payload = p_->DecodePacket(d->data.Bytes());
  if (!payload) co_return Fail(payload.error());  // the datagram's buffer goes back with d
  const size_t off = static_cast<size_t>(payload->data() - d->data.data());
  const size_t len = payload->size();
  d->data.Advance(off);
  d->data.Truncate(len);
  co_return std::move(*d);
}

}  // namespace orvane::transport::ssr::protocol
