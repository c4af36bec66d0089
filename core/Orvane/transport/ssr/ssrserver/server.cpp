#include "transport/ssr/ssrserver/server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/base64/base64.h"
#include "common/bytes/endian.h"
#include "common/context/context.h"
#include "common/net/io.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowstream/codec.h"
#include "transport/shadowsocks/shadowstream/conn.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace orvane::transport::ssr::ssrserver {

namespace asio = boost::asio;
namespace sscore = transport::shadowsocks::core;
using tools::Bytes;
using net::Task;

namespace {

Error Bad(const std::string& what) { return Error::New("ssr server: " + what); }

// The end of stream stays as it is, inside a record too.
Task<Status> ReadExact(net::Conn& c, uint8_t* p, size_t n) {
  return net::ReadFull(c, {p, n}, net::PartialEOF::kAsIs);
}

Task<void> Pause() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Writes b, in parts of `split` bytes with pauses between when split > 0.
Task<Status> WriteSplit(net::Conn& c, std::span<const uint8_t> b, size_t split) {
  if (split == 0) split = b.size();
  while (!b.empty()) {
    const size_t n = std::min(split, b.size());
    auto w = co_await c.Write(b.first(n));
    if (!w) co_return Fail(w.error());
    b = b.subspan(n);
    if (!b.empty()) co_await Pause();
  }
  co_return Ok();
}

// The TLS imitation after the handshake: application-data records both ways.
class RecordConn final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (payload_.Len() == 0) {
      uint8_t h[5];
      if (auto s = co_await ReadExact(*next_, h, 5); !s) co_return Fail(s.error());
      if (h[0] != 0x17 || h[1] != 3 || h[2] != 3) co_return Fail(Bad("record magic"));
      Bytes body(bytes::LoadBE16(h + 3));
      if (auto s = co_await ReadExact(*next_, body.data(), body.size()); !s) co_return Fail(s.error());
      payload_.Write(body);
    }
    const size_t n = std::min(b.size(), payload_.Len());
    std::memcpy(b.data(), payload_.data(), n);
    payload_.Advance(n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Bytes out;
    for (auto rest = b; !rest.empty();) {
      const size_t n = std::min<size_t>(rest.size(), 16384);
      out.insert(out.end(), {0x17, 0x03, 0x03});
      bytes::AppendBE16(out, static_cast<uint16_t>(n));
      tools::Append(out, rest.first(n));
      rest = rest.subspan(n);
    }
    auto w = co_await next_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

 private:
  tools::Buffer payload_;
};

Task<Result<net::ConnPtr>> ServerObfs(net::ConnPtr c, const Config& cfg, const KeyInfo& k,
                                      Seen* seen) {
  const std::string& o = cfg.obfs;
  if (o == "plain") co_return c;
  if (o == "http_simple" || o == "http_post") {
    std::string head;
    uint8_t ch;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      auto r = co_await c->Read({&ch, 1});
      if (!r) co_return Fail(r.error());
      head.push_back(static_cast<char>(ch));
      if (head.size() > 65536) co_return Fail(Bad("request head too long"));
    }
    if (seen) seen->http_head = head;
    const size_t sp = head.find(' ');
    const size_t sp2 = head.find(' ', sp + 1);
    if (sp == std::string::npos || sp2 == std::string::npos || head[sp + 1] != '/') {
      co_return Fail(Bad("request line"));
    }
    std::vector<uint8_t> data;
    for (size_t i = sp + 2; i + 2 < sp2 + 1 && i < sp2; i += 3) {
      if (head[i] != '%') co_return Fail(Bad("path encoding"));
      data.push_back(static_cast<uint8_t>(std::stoi(head.substr(i + 1, 2), nullptr, 16)));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
        "Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n";
    if (auto s = co_await WriteSplit(*c, tools::AsBytes(answer), cfg.split_answer); !s) {
      co_return Fail(s.error());
    }
    co_return net::ConnPtr(std::make_shared<net::wrap::CachedConn>(c, std::move(data)));
  }
  if (o == "random_head") {
    Bytes head;
    uint8_t buf[256];
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) co_return Fail(r.error());
      head.insert(head.end(), buf, buf + *r);
      if (head.size() >= 8) {
        const uint32_t crc = tools::Crc32(std::span<const uint8_t>(head).first(head.size() - 4));
        if ((crc ^ bytes::LoadLE32(head.data() + head.size() - 4)) == 0xFFFFFFFFu) break;
      }
      if (head.size() > 103) co_return Fail(Bad("random head"));
    }
    if (seen) seen->random_head = head;
    Bytes answer(8 + tools::RandIntn(64));
    tools::RandBytes(answer);
    if (auto s = co_await WriteSplit(*c, answer, 0); !s) co_return Fail(s.error());
    co_return c;
  }
  if (o == "tls1.2_ticket_auth" || o == "tls1.2_ticket_fastauth") {
    uint8_t h[5];
    if (auto s = co_await ReadExact(*c, h, 5); !s) co_return Fail(s.error());
    Bytes hello(h, h + 5);
    hello.resize(5 + bytes::LoadBE16(h + 3));
    if (auto s = co_await ReadExact(*c, hello.data() + 5, hello.size() - 5); !s) co_return Fail(s.error());
    if (seen) seen->client_hello = hello;
    if (hello.size() < 76 || hello[0] != 0x16 || hello[43] != 0x20) co_return Fail(Bad("hello"));
    const std::span<const uint8_t> client_id(hello.data() + 44, 32);
    auto mac = obfs::detail::TicketHmac(k.key, client_id, {hello.data() + 11, 22});
    if (!tools::ConstantTimeEqual(mac, {hello.data() + 33, 10})) co_return Fail(Bad("hello hmac"));
    // ServerHello (random with its authenticator, the session ID echoed), ChangeCipherSpec and
    // a Finished look-alike whose last 10 bytes authenticate the whole flight.
    Bytes f = {0x16, 0x03, 0x03, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
    f.resize(33);
    tools::RandBytes(std::span<uint8_t>(f).subspan(11, 22));
    tools::Append(f, obfs::detail::TicketHmac(k.key, client_id, std::span<const uint8_t>(f).subspan(11, 22)));
    f.push_back(0x20);
    tools::Append(f, client_id);
    f.insert(f.end(), {0xC0, 0x2F, 0x00, 0x00, 0x0F, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17,
                       0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
    f.insert(f.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    const size_t at = f.size();
    f.resize(at + 22);
    tools::RandBytes(std::span<uint8_t>(f).subspan(at));
    tools::Append(f, obfs::detail::TicketHmac(k.key, client_id, f));
    if (auto s = co_await WriteSplit(*c, f, cfg.split_answer); !s) co_return Fail(s.error());
    uint8_t fin[43];
    if (auto s = co_await ReadExact(*c, fin, 43); !s) co_return Fail(s.error());
    static constexpr uint8_t kCcs[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    if (std::memcmp(fin, kCcs, sizeof kCcs) != 0) co_return Fail(Bad("finished"));
    auto fmac = obfs::detail::TicketHmac(k.key, client_id, {fin, 33});
    if (!tools::ConstantTimeEqual(fmac, {fin + 33, 10})) co_return Fail(Bad("finished hmac"));
    co_return net::ConnPtr(std::make_shared<RecordConn>(c));
  }
  co_return Fail(Bad("obfs " + o));
}

// Server halves of the protocol plugins -------------------------------------------------------


class OriginCodec final : public StreamCodec {
 public:
  Status Decode(tools::Buffer& dst, tools::Buffer& src) override {
    dst.Write(src.Bytes());
    src.Reset();
    return Ok();
  }
  Status Encode(Bytes& dst, std::span<const uint8_t> b) override {
    tools::Append(dst, b);
    return Ok();
  }
};

void RandFill(Bytes& dst, size_t n) {
  const size_t at = dst.size();
  dst.resize(at + n);
  tools::RandBytes(std::span<uint8_t>(dst).subspan(at));
}

class Sha1V4Codec final : public StreamCodec {
 public:
  explicit Sha1V4Codec(Params p) : p_(std::move(p)) {}
  Status Decode(tools::Buffer& dst, tools::Buffer& src) override {
    if (!authed_) {
      if (src.Len() < 2) return Ok();
      const size_t t = bytes::LoadBE16(src.data());
      if (t < 29) return Fail(Bad("auth_sha1_v4 head length"));
      if (src.Len() < t) return Ok();
      const uint8_t* p = src.data();
      Bytes crc_in;
      bytes::AppendBE16(crc_in, static_cast<uint16_t>(t));
      tools::Append(crc_in, tools::AsBytes("auth_sha1_v4"));
      tools::Append(crc_in, p_.key);
      if (tools::Crc32(crc_in) != bytes::LoadLE32(p + 2)) return Fail(Bad("auth_sha1_v4 head crc"));
      Bytes mk = p_.iv;
      tools::Append(mk, p_.key);
      auto mac = tools::HmacSHA1(mk, {p, t - 10});
      if (!tools::ConstantTimeEqual({mac.data(), 10}, {p + t - 10, 10})) {
        return Fail(Bad("auth_sha1_v4 head hmac"));
      }
      const size_t rp = p[6] == 0xFF ? bytes::LoadBE16(p + 7) : p[6];
      const size_t ad = 6 + rp;
      if (ad + 12 > t - 10) return Fail(Bad("auth_sha1_v4 head random"));
      if (p_.seen) {
        p_.seen->client_id.assign(p + ad + 4, p + ad + 8);
        p_.seen->connection_id = bytes::LoadLE32(p + ad + 8);
      }
      dst.Write({p + ad + 12, t - 10 - ad - 12});
      src.Advance(t);
      authed_ = true;
    }
    while (src.Len() > 4) {
      const uint8_t* p = src.data();
      if ((tools::Crc32({p, 2}) & 0xFFFF) != bytes::LoadLE16(p + 2)) return Fail(Bad("sha1 crc"));
      const size_t len = bytes::LoadBE16(p);
      if (len < 7 || len > 8191) return Fail(Bad("sha1 length"));
      if (src.Len() < len) break;
      if (tools::Adler32({p, len - 4}) != bytes::LoadLE32(p + len - 4))
        return Fail(Bad("sha1 adler"));
      const size_t start = p[4] == 0xFF ? size_t(bytes::LoadBE16(p + 5)) + 4 : size_t(p[4]) + 4;
      if (start > len - 4) return Fail(Bad("sha1 random"));
      dst.Write({p + start, len - 4 - start});
      src.Advance(len);
    }
    return Ok();
  }
  Status Encode(Bytes& dst, std::span<const uint8_t> b) override {
    while (!b.empty()) {
      const size_t n = std::min<size_t>(b.size(), 8100);
      const size_t r = n > 1200 ? 0 : tools::RandIntn(n <= 400 ? 512 : 256);
      const size_t len = n + r + (r < 128 ? 9 : 11);
      const size_t at = dst.size();
      bytes::AppendBE16(dst, static_cast<uint16_t>(len));
      bytes::AppendLE16(
          dst, static_cast<uint16_t>(tools::Crc32(std::span<const uint8_t>(dst).subspan(at, 2))));
      protocol::PackRandData(dst, r, true);
      tools::Append(dst, b.first(n));
      bytes::AppendLE32(dst, tools::Adler32(std::span<const uint8_t>(dst).subspan(at)));
      b = b.subspan(n);
    }
    return Ok();
  }

 private:
  Params p_;
  bool authed_ = false;
};

Result<Bytes> AesCbcDecryptBlock(std::span<const uint8_t> key, std::span<const uint8_t> in) {
  uint8_t iv[16] = {}, out[32];
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &n1, in.data(), 16) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(Bad("aes"));
  return Bytes(out, out + 16);
}

Bytes UserKdfKey(std::span<const uint8_t> user_key, std::string_view salt);

class AES128Codec final : public StreamCodec {
 public:
  AES128Codec(Params p, bool sha1) : p_(std::move(p)), sha1_(sha1) {}
  Bytes H(std::span<const uint8_t> k, std::span<const uint8_t> d) const {
    return sha1_ ? tools::HmacSHA1(k, d) : tools::HmacMD5(k, d);
  }
  Bytes K(uint32_t id) const {
    Bytes k = p_.user.user_key;
    bytes::AppendLE32(k, id);
    return k;
  }
  Status Decode(tools::Buffer& dst, tools::Buffer& src) override {
    if (!authed_) {
      if (src.Len() < 31) return Ok();
      const uint8_t* p = src.data();
      Bytes mk = p_.iv;
      tools::Append(mk, p_.key);
      if (!tools::ConstantTimeEqual({H(mk, {p, 1}).data(), 6}, {p + 1, 6})) return Fail(Bad("aes128 h0"));
      if (!tools::ConstantTimeEqual({H(mk, {p + 7, 20}).data(), 4}, {p + 27, 4})) return Fail(Bad("aes128 h1"));
      auto block = AesCbcDecryptBlock(UserKdfKey(p_.user.user_key, sha1_ ? "auth_aes128_sha1" : "auth_aes128_md5"), {p + 11, 16});
      if (!block) return Fail(block.error());
      const size_t total = bytes::LoadLE16(block->data() + 12),
                   r = bytes::LoadLE16(block->data() + 14);
      if (total < 35 + r) return Fail(Bad("aes128 lengths"));
      if (src.Len() < total) return Ok();
      if (!tools::ConstantTimeEqual({H(p_.user.user_key, {p, total - 4}).data(), 4}, {p + total - 4, 4})) {
        return Fail(Bad("aes128 head mac"));
      }
      if (p_.seen) {
        p_.seen->user_id = bytes::LoadLE32(p + 7);
        p_.seen->client_id.assign(block->data() + 4, block->data() + 8);
        p_.seen->connection_id = bytes::LoadLE32(block->data() + 8);
      }
      dst.Write({p + 31 + r, total - 35 - r});
      src.Advance(total);
      authed_ = true;
    }
    while (src.Len() > 4) {
      const uint8_t* p = src.data();
      auto k = K(recv_id_);
      if (!tools::ConstantTimeEqual({H(k, {p, 2}).data(), 2}, {p + 2, 2})) return Fail(Bad("aes128 mac"));
      const size_t len = bytes::LoadLE16(p);
      if (len < 7 || len > 8191) return Fail(Bad("aes128 length"));
      if (src.Len() < len) break;
      if (!tools::ConstantTimeEqual({H(k, {p, len - 4}).data(), 4}, {p + len - 4, 4})) {
        return Fail(Bad("aes128 checksum"));
      }
      recv_id_++;
      const size_t start = p[4] == 0xFF ? size_t(bytes::LoadLE16(p + 5)) + 4 : size_t(p[4]) + 4;
      if (start > len - 4) return Fail(Bad("aes128 random"));
      dst.Write({p + start, len - 4 - start});
      src.Advance(len);
    }
    return Ok();
  }
  Status Encode(Bytes& dst, std::span<const uint8_t> b) override {
    while (!b.empty()) {
      const size_t n = std::min<size_t>(b.size(), 8100);
      const size_t r = n > 1400 ? 0 : tools::RandIntn(300);
      auto k = K(pack_id_++);
      const size_t len = n + r + (r < 128 ? 9 : 11);
      const size_t at = dst.size();
      bytes::AppendLE16(dst, static_cast<uint16_t>(len));
      auto h = H(k, std::span<const uint8_t>(dst).subspan(at, 2));
      dst.insert(dst.end(), h.begin(), h.begin() + 2);
      protocol::PackRandData(dst, r, false);
      tools::Append(dst, b.first(n));
      auto s = H(k, std::span<const uint8_t>(dst).subspan(at));
      dst.insert(dst.end(), s.begin(), s.begin() + 4);
      b = b.subspan(n);
    }
    return Ok();
  }

 private:
  Params p_;
  bool sha1_;
  bool authed_ = false;
  uint32_t recv_id_ = 1, pack_id_ = 1;
};

Bytes UserKdfKey(std::span<const uint8_t> user_key, std::string_view salt) {
  // Kdf(Base64(user key) || salt, 16) is the MD5 of that text: the key of the encrypted block.
  std::string pass = base64::Encode(
      base64::kStdEncoding,
      std::string_view(reinterpret_cast<const char*>(user_key.data()), user_key.size()));
  pass.append(salt);
  return tools::MD5Sum(tools::AsBytes(pass));
}

class ChainCodec final : public StreamCodec {
 public:
  ChainCodec(Params p, bool chain_b) : p_(std::move(p)), chain_b_(chain_b) {
    if (chain_b_) sizes_ = protocol::ChainBInitDataSize(p_.key);
  }
  int RandLength(int n, std::span<const uint8_t> hash, tools::XorShift128Plus& g) const {
    return chain_b_ ? protocol::ChainBRandLength(sizes_, p_.overhead, n, hash, g)
                    : protocol::ChainARandLength(n, hash, g);
  }
  Status Decode(tools::Buffer& dst, tools::Buffer& src) override {
    if (!authed_) {
      if (src.Len() < 36) return Ok();
      const uint8_t* p = src.data();
      Bytes mk = p_.iv;
      tools::Append(mk, p_.key);
      client_hash_ = tools::HmacMD5(mk, {p, 4});
      if (!tools::ConstantTimeEqual({client_hash_.data(), 8}, {p + 4, 8})) return Fail(Bad("chain head hash"));
      server_hash_ = tools::HmacMD5(p_.user.user_key, {p + 12, 20});
      if (!tools::ConstantTimeEqual({server_hash_.data(), 4}, {p + 32, 4})) return Fail(Bad("chain head mac"));
      auto block = AesCbcDecryptBlock(UserKdfKey(p_.user.user_key, chain_b_ ? "auth_chain_b" : "auth_chain_a"), {p + 16, 16});
      if (!block) return Fail(block.error());
      if (p_.seen) {
        p_.seen->user_id = bytes::LoadLE32(p + 12) ^ bytes::LoadLE32(client_hash_.data() + 8);
        p_.seen->client_id.assign(block->data() + 4, block->data() + 8);
        p_.seen->connection_id = bytes::LoadLE32(block->data() + 8);
      }
      if (bytes::LoadLE16(block->data() + 12) != p_.overhead) return Fail(Bad("chain overhead"));
      const auto rc4 = protocol::ChainRC4Key(p_.user.user_key, client_hash_);
      dec_ = std::make_unique<crypto::cipher::Rc4>(rc4);
      enc_ = std::make_unique<crypto::cipher::Rc4>(rc4);
      src.Advance(36);
      authed_ = true;
    }
    while (src.Len() > 4) {
      const uint8_t* p = src.data();
      const int n = bytes::LoadLE16(p) ^ bytes::LoadLE16(client_hash_.data() + 14);
      const int r = RandLength(n, client_hash_, rc_);
      const size_t total = size_t(n + r + 4);
      if (n + r > 4095) return Fail(Bad("chain length"));
      if (src.Len() < total) break;
      Bytes k = p_.user.user_key;
      bytes::AppendLE32(k, recv_id_++);
      auto mac = tools::HmacMD5(k, {p, size_t(n + r + 2)});
      if (!tools::ConstantTimeEqual({mac.data(), 2}, {p + n + r + 2, 2})) return Fail(Bad("chain checksum"));
      client_hash_ = mac;
      size_t start = 2;
      if (n > 0 && r > 0) start += protocol::ChainPos(rc_.Next(), uint64_t(r));
      Bytes plain(p + start, p + start + n);
      (void)dec_->XorKeyStream(plain.data(), plain.data(), plain.size());
      dst.Write(plain);
      src.Advance(total);
    }
    return Ok();
  }
  Status Encode(Bytes& dst, std::span<const uint8_t> b) override {
    if (!authed_) return Fail(Bad("chain answer before the request"));
    Bytes data(b.begin(), b.end());
    if (first_) {
      // The first chunk to the client leads with two bytes that are not payload.
      data.insert(data.begin(), {0, 0});
      first_ = false;
    }
    std::span<const uint8_t> rest(data);
    while (!rest.empty()) {
      const size_t n = std::min<size_t>(rest.size(), 2800);
      Bytes e(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
      (void)enc_->XorKeyStream(e.data(), e.data(), e.size());
      Bytes k = p_.user.user_key;
      bytes::AppendLE32(k, pack_id_++);
      const size_t at = dst.size();
      bytes::AppendLE16(dst, static_cast<uint16_t>(n ^ bytes::LoadLE16(server_hash_.data() + 14)));
      const int r = RandLength(static_cast<int>(n), server_hash_, rs_);
      if (r == 0) {
        tools::Append(dst, e);
      } else {
        const size_t s = protocol::ChainPos(rs_.Next(), uint64_t(r));
        RandFill(dst, s);
        tools::Append(dst, e);
        RandFill(dst, size_t(r) - s);
      }
      server_hash_ = tools::HmacMD5(k, std::span<const uint8_t>(dst).subspan(at));
      dst.insert(dst.end(), server_hash_.begin(), server_hash_.begin() + 2);
      rest = rest.subspan(n);
    }
    return Ok();
  }

 private:
  Params p_;
  bool chain_b_;
  protocol::ChainBSizes sizes_;
  bool authed_ = false, first_ = true;
  Bytes client_hash_, server_hash_;
  std::unique_ptr<crypto::cipher::Rc4> enc_, dec_;
  tools::XorShift128Plus rc_, rs_;
  uint32_t recv_id_ = 1, pack_id_ = 1;
};

protocol::UserData ServerUser(const Config& cfg, const std::vector<uint8_t>& key) {
  protocol::Base b;
  b.key = key;
  b.param = cfg.protocol_param;
  if (cfg.protocol.rfind("auth_chain", 0) == 0) return protocol::InitUserData(b, cfg.protocol, nullptr);
  return protocol::InitUserData(b, cfg.protocol,
                                cfg.protocol == "auth_aes128_sha1" ? tools::SHA1Sum : tools::MD5Sum);
}

}  // namespace

Result<std::unique_ptr<StreamCodec>> NewStreamCodec(const Config& cfg, Params p) {
  const auto& n = cfg.protocol;
  if (n == "origin") return std::make_unique<OriginCodec>();
  if (n == "auth_sha1_v4") return std::make_unique<Sha1V4Codec>(std::move(p));
  if (n == "auth_aes128_md5") return std::make_unique<AES128Codec>(std::move(p), false);
  if (n == "auth_aes128_sha1") return std::make_unique<AES128Codec>(std::move(p), true);
  if (n == "auth_chain_a") return std::make_unique<ChainCodec>(std::move(p), false);
  if (n == "auth_chain_b") return std::make_unique<ChainCodec>(std::move(p), true);
  return Fail(Bad("protocol " + n));
}

Params ServerParams(const Config& cfg, std::vector<uint8_t> iv) {
  const KeyInfo k = DeriveKey(cfg.cipher, cfg.password);
  Params p;
  p.key = k.key;
  p.iv = std::move(iv);
  p.overhead = ObfsOverhead(cfg.obfs) +
               (cfg.protocol == "auth_sha1_v4" ? 7 : cfg.protocol.rfind("auth_aes128", 0) == 0 ? 9
                                              : cfg.protocol.rfind("auth_chain", 0) == 0 ? 4 : 0);
  p.user = ServerUser(cfg, k.key);
  return p;
}

namespace {

class CodecConn final : public net::ForwardingConn {
 public:
  CodecConn(net::ConnPtr next, std::unique_ptr<StreamCodec> c)
      : ForwardingConn(std::move(next)), c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (decoded_.Len() == 0) {
      uint8_t buf[16384];
      auto r = co_await next_->Read(buf);
      if (!r) co_return Fail(r.error());
      under_.Write({buf, *r});
      if (auto s = c_->Decode(decoded_, under_); !s) co_return Fail(s.error());
    }
    const size_t n = std::min(b.size(), decoded_.Len());
    std::memcpy(b.data(), decoded_.data(), n);
    decoded_.Advance(n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Bytes out;
    if (auto s = c_->Encode(out, b); !s) co_return Fail(s.error());
    auto w = co_await next_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

 private:
  std::unique_ptr<StreamCodec> c_;
  tools::Buffer decoded_, under_;
};

// Datagrams -----------------------------------------------------------------------------------

class PacketCodecImpl final : public PacketCodec {
 public:
  PacketCodecImpl(Config cfg, KeyInfo k) : cfg_(std::move(cfg)), k_(std::move(k)) {
    user_ = ServerUser(cfg_, k_.key);
    if (cfg_.cipher != "dummy") {
      auto c = sscore::PickCipher(cfg_.cipher, {}, cfg_.password);
      if (c) cipher_ = std::dynamic_pointer_cast<const sscore::StreamCipher>(*c);
    }
  }
  Result<Bytes> Open(std::span<const uint8_t> datagram) override {
    Bytes b(datagram.begin(), datagram.end());
    std::span<uint8_t> body(b);
    if (cipher_) {
      auto u = shadowsocks::shadowstream::UnpackInplace(body, *cipher_->family());
      if (!u) return Fail(u.error());
      body = *u;
    }
    const auto& n = cfg_.protocol;
    if (n == "auth_aes128_md5" || n == "auth_aes128_sha1") {
      if (body.size() < 8) return Fail(Bad("aes128 datagram length"));
      auto mac = n == "auth_aes128_sha1" ? tools::HmacSHA1(user_.user_key, body.first(body.size() - 4))
                                         : tools::HmacMD5(user_.user_key, body.first(body.size() - 4));
      if (!tools::ConstantTimeEqual({mac.data(), 4}, body.last(4))) return Fail(Bad("aes128 datagram mac"));
      if (multi_user() && !std::equal(user_.user_id.begin(), user_.user_id.end(), body.end() - 8)) {
        return Fail(Bad("aes128 datagram user"));
      }
      return Bytes(body.begin(), body.end() - 8);
    }
    if (n == "auth_chain_a" || n == "auth_chain_b") {
      if (body.size() < 8) return Fail(Bad("chain datagram length"));
      auto mac = tools::HmacMD5(user_.user_key, body.first(body.size() - 1));
      if (mac[0] != body.back()) return Fail(Bad("chain datagram mac"));
      auto d = tools::HmacMD5(k_.key, body.subspan(body.size() - 8, 3));
      const uint32_t uid =
          bytes::LoadLE32(body.data() + body.size() - 5) ^ bytes::LoadLE32(d.data());
      if (multi_user() && uid != bytes::LoadLE32(user_.user_id.data())) {
        return Fail(Bad("chain datagram user"));
      }
      tools::XorShift128Plus g;
      g.InitFromBin(d);
      const size_t r = g.Next() % 127;
      if (body.size() < 8 + r) return Fail(Bad("chain datagram random"));
      Bytes p(body.begin(), body.end() - 8 - static_cast<ptrdiff_t>(r));
      crypto::cipher::Rc4 rc4(protocol::ChainRC4Key(user_.user_key, d));
      (void)rc4.XorKeyStream(p.data(), p.data(), p.size());
      return p;
    }
    return Bytes(body.begin(), body.end());
  }
  Result<Bytes> Seal(std::span<const uint8_t> plain) override {
    Bytes out(plain.begin(), plain.end());
    const auto& n = cfg_.protocol;
    if (n == "auth_aes128_md5" || n == "auth_aes128_sha1") {
      auto mac = n == "auth_aes128_sha1" ? tools::HmacSHA1(k_.key, plain) : tools::HmacMD5(k_.key, plain);
      out.insert(out.end(), mac.begin(), mac.begin() + 4);
    } else if (n == "auth_chain_a" || n == "auth_chain_b") {
      uint8_t r7[7];
      tools::RandBytes(r7);
      auto d = tools::HmacMD5(k_.key, r7);
      tools::XorShift128Plus g;
      g.InitFromBin(d);
      const size_t r = g.Next() % 127;
      crypto::cipher::Rc4 rc4(protocol::ChainRC4Key(user_.user_key, d));
      (void)rc4.XorKeyStream(out.data(), out.data(), out.size());
      RandFill(out, r);
      out.insert(out.end(), r7, r7 + 7);
      out.push_back(tools::HmacMD5(user_.user_key, out)[0]);
    }
    if (!cipher_) return out;
    Bytes sealed(out.size() + 64);
    auto p = shadowsocks::shadowstream::Pack(sealed, out, *cipher_->family());
    if (!p) return Fail(p.error());
    return Bytes(p->begin(), p->end());
  }

 private:
  // Whether the server has a user table (a param of user id and key); without one it serves the
  // outbound's key for any user id.
  bool multi_user() const { return cfg_.protocol_param.find(':') != std::string::npos; }

  Config cfg_;
  KeyInfo k_;
  protocol::UserData user_;
  std::shared_ptr<const sscore::StreamCipher> cipher_;
};

}  // namespace

KeyInfo DeriveKey(const std::string& cipher, const std::string& password) {
  if (cipher == "dummy" || cipher == "none") return {sscore::Kdf(password, 16), 0};
  auto c = sscore::PickCipher(cipher, {}, password);
  if (!c) return {};
  auto s = std::dynamic_pointer_cast<const sscore::StreamCipher>(*c);
  if (!s) return {};
  return {std::vector<uint8_t>(s->Key().begin(), s->Key().end()), s->IVSize()};
}

int ObfsOverhead(const std::string& obfs) { return obfs.rfind("tls1.2_ticket", 0) == 0 ? 5 : 0; }

std::unique_ptr<PacketCodec> NewPacketCodec(const Config& cfg) {
  return std::make_unique<PacketCodecImpl>(cfg, DeriveKey(cfg.cipher, cfg.password));
}

Task<Result<net::ConnPtr>> Handshake(net::ConnPtr raw, const Config& cfg, Seen* seen) {
  const KeyInfo k = DeriveKey(cfg.cipher, cfg.password);
  auto o = co_await ServerObfs(raw, cfg, k, seen);
  if (!o) co_return Fail(o.error());
  net::ConnPtr c = *o;
  Params p = ServerParams(cfg, {});
  p.seen = seen;
  if (cfg.cipher != "dummy") {
    auto m = sscore::PickCipher(cfg.cipher, {}, cfg.password);
    if (!m) co_return Fail(m.error());
    c = (*m)->StreamConn(c);
    auto ss = std::dynamic_pointer_cast<shadowsocks::shadowstream::Conn>(c);
    if (!ss) co_return Fail(Bad("not a stream cipher"));
    auto iv = co_await ss->ObtainReadIV();
    if (!iv) co_return Fail(iv.error());
    p.iv.assign(iv->begin(), iv->end());
  }
  auto codec = NewStreamCodec(cfg, std::move(p));
  if (!codec) co_return Fail(codec.error());
  co_return net::ConnPtr(std::make_shared<CodecConn>(c, std::move(*codec)));
}

Result<std::shared_ptr<Server>> Server::Start(const net::Executor& ex, Config cfg) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    if (!l) return Fail(l.error());
    const uint16_t port = (*l)->AddrPort().port();
    auto u = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)), orvane::clock::System());
    if (!u) continue;
    auto s = std::make_shared<Server>();
    s->ex_ = ex;
    s->cfg_ = cfg;
    s->port_ = port;
    s->listener_ = std::move(*l);
    s->udp_ = *u;
    s->packets_ = NewPacketCodec(cfg);
    runtime::Spawn(ex, [s]() -> Task<void> { co_await s->AcceptLoop(); }, "ssr test server");
    runtime::Spawn(ex, [s]() -> Task<void> { co_await s->UdpLoop(); }, "ssr test server udp");
    return s;
  }
  return Fail(Bad("no port for TCP and UDP"));
}

void Server::Close() {
  (void)listener_->Close();
  (void)udp_->Close();
}

Task<void> Server::AcceptLoop() {
  for (;;) {
    auto c = co_await listener_->Accept(ex_);
    if (!c) co_return;
    auto self = shared_from_this();
    runtime::Spawn(ex_, [self, c = *c]() -> Task<void> { co_await self->ServeStream(c); },
                   "ssr test stream");
  }
}

namespace {

struct Target {
  netip::Destination dest;
  Bytes rest;  // bytes after the address
};

// Reads the target address that leads the stream.
Task<Result<Target>> ReadTarget(net::Conn& c) {
  Bytes head;
  uint8_t b[512];
  while (head.size() < 300) {
    auto r = co_await c.Read(b);
    if (!r) co_return Fail(r.error());
    head.insert(head.end(), b, b + *r);
    auto d = netip::Destination::ReadSocks(head);
    if (d) co_return Target{d->first, Bytes(head.begin() + static_cast<ptrdiff_t>(d->second), head.end())};
  }
  co_return Fail(Bad("no address"));
}

Task<void> RelayTo(net::ConnPtr plain, Target t) {
  if (t.dest.IsFqdn()) {
    (void)plain->Close();
    co_return;
  }
  auto up = co_await net::DialTCP(context::Background(), netip::AddrPortFrom(t.dest.addr, t.dest.port));
  if (!up) {
    (void)plain->Close();
    co_return;
  }
  if (!t.rest.empty() && !co_await (*up)->Write(t.rest)) {
    (void)plain->Close();
    (void)(*up)->Close();
    co_return;
  }
  co_await net::wrap::Relay(plain, *up, orvane::clock::System());
}

}  // namespace

Task<void> Server::ServeStream(net::ConnPtr raw) {
  Seen seen;
  auto plain = co_await Handshake(raw, cfg_, &seen);
  Note(nullptr, plain ? Error() : plain.error());
  if (!plain) {
    (void)raw->Close();
    co_return;
  }
  auto t = co_await ReadTarget(**plain);
  Note(&seen, Error());
  if (!t) {
    (void)(*plain)->Close();
    co_return;
  }
  co_await RelayTo(*plain, std::move(*t));
}

void Server::Note(const Seen* seen, const Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  if (seen) {
    last_ = *seen;
    return;
  }
  streams_++;
  if (err) last_error_ = err.Text();
}

Task<void> Server::UdpLoop() {
  auto out = net::UDPConn::Listen(ex_, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  if (!out) co_return;
  auto self = shared_from_this();
  net::PacketConnPtr o = *out;
  runtime::Spawn(ex_, [self, o]() -> Task<void> { co_await self->UdpReplies(o); }, "ssr test udp replies");
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await udp_->ReadFrom(b);
    if (!r) break;
    auto plain = packets_->Open(std::span<const uint8_t>(b).first(r->n));
    if (!plain) {
      std::lock_guard<std::mutex> l(mu_);
      last_error_ = plain.error().Text();
      continue;
    }
    auto dest = netip::Destination::ReadSocks(*plain);
    if (!dest || dest->first.IsFqdn()) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      udp_client_ = r->addr;
    }
    (void)co_await o->WriteTo(std::span<const uint8_t>(*plain).subspan(dest->second),
                              *netip::UDPAddrFrom(netip::AddrPortFrom(dest->first.addr, dest->first.port)));
  }
  (void)o->Close();
}

Task<void> Server::UdpReplies(net::PacketConnPtr out) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await out->ReadFrom(b);
    if (!r) co_return;
    std::string plain;
    auto ap = r->addr->GetAddrPort();
    if (!ap) continue;
    if (!netip::Destination::FromAddrPort(*ap).AppendSocks(plain)) continue;
    plain.append(reinterpret_cast<const char*>(b.data()), r->n);
    auto sealed = packets_->Seal(tools::AsBytes(plain));
    if (!sealed) continue;
    net::NetAddrPtr to;
    {
      std::lock_guard<std::mutex> l(mu_);
      to = udp_client_;
    }
    if (to) (void)co_await udp_->WriteTo(*sealed, *to);
  }
}

}  // namespace orvane::transport::ssr::ssrserver
