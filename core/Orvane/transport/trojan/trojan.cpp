#include "transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "common/bufpool/bufpool.h"
#include "common/bytes/hex.h"
#include "common/net/io.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::trojan {

namespace {

const Error& ErrReadAddr() {
  static const Error e = Error::New("read addr error");
  return e;
}
const Error& ErrParseAddr() {
  static const Error e = Error::New("parse addr error");
  return e;
}
const Error& ErrReadLength() {
  static const Error e = Error::New("read length error");
  return e;
}
const Error& ErrPacketInvalid() {
  static const Error e = Error::New("packet invalid");
  return e;
}
const Error& ErrReadCrlf() {
  static const Error e = Error::New("read crlf error");
  return e;
}
const Error& ErrReadPacket() {
  static const Error e = Error::New("read packet error");
  return e;
}

constexpr size_t kStreamBuffer = 16384;

}  // namespace

net::NetAddrPtr FrameAddr(const netip::SocksAddr& a) { return a.PacketNetAddr(); }

std::string Key(std::string_view password) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  return bytes::HexEncode(std::span<const uint8_t>(md, len));
}

Task<Status> WriteHeader(net::Conn& w, std::string_view key, uint8_t command,
                         const netip::SocksAddr& target) {
  auto block = bufpool::Get(std::ptrdiff_t(key.size() + 2 + 1 + target.Size() + 2));
  uint8_t* p = block.data();
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = '\r';
  *p++ = '\n';
  *p++ = command;
  std::memcpy(p, target.Bytes().data(), target.Size());
  p += target.Size();
  *p++ = '\r';
  *p++ = '\n';
  auto n = co_await w.Write(block.Bytes().first(size_t(p - block.data())));
  if (!n) co_return Fail(n.error());
  co_return Ok();
}

namespace {

// One frame of at most kMaxPayload bytes in one write.
Task<Status> WriteFrame(net::Conn& w, const netip::SocksAddr& addr,
                        std::span<const uint8_t> payload) {
  auto block = bufpool::Get(std::ptrdiff_t(addr.Size() + 4 + payload.size()));
  uint8_t* p = block.data();
  if (addr.Size() > 0) std::memcpy(p, addr.Bytes().data(), addr.Size());
  p += addr.Size();
  *p++ = uint8_t(payload.size() >> 8);
  *p++ = uint8_t(payload.size());
  *p++ = '\r';
  *p++ = '\n';
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  p += payload.size();
  auto n = co_await w.Write(block.Bytes().first(size_t(p - block.data())));
  if (!n) co_return Fail(n.error());
  co_return Ok();
}

}  // namespace

Task<Result<size_t>> WritePacket(net::Conn& w, const netip::SocksAddr& addr,
                                 std::span<const uint8_t> payload) {
  size_t done = 0;
  do {
    auto piece = payload.subspan(done, std::min(kMaxPayload, payload.size() - done));
    if (auto st = co_await WriteFrame(w, addr, piece); !st) co_return Fail(st.error());
    done += piece.size();
  } while (done < payload.size());
  co_return done;
}

Task<Result<ReadPacketResult>> ReadPacket(net::Conn& r, std::span<uint8_t> buf) {
  if (buf.size() < netip::kMaxSocksAddrLen) co_return Fail(ErrReadAddr());
  auto addr = co_await socks5::ReadAddr(r);
  if (!addr) co_return Fail(ErrReadAddr());
  if (addr->Type() != netip::kSocksAtypIPv4 && addr->Type() != netip::kSocksAtypIPv6 &&
      addr->Type() != netip::kSocksAtypDomainName) {
    co_return Fail(ErrParseAddr());
  }
  if (!co_await net::ReadFull(r, buf.first(2))) co_return Fail(ErrReadLength());
  const size_t length = size_t(buf[0]) << 8 | buf[1];
  if (length > kMaxPayload) co_return Fail(ErrPacketInvalid());
  if (!co_await net::ReadFull(r, buf.first(2))) co_return Fail(ErrReadCrlf());
  const size_t n = std::min(length, buf.size());
  if (n > 0 && !co_await net::ReadFull(r, buf.first(n))) co_return Fail(ErrReadPacket());
  co_return ReadPacketResult{std::move(*addr), n, length - n};
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto guard = co_await mux_.Lock();
  if (!guard) co_return Fail(guard.error());
  if (broken_) co_return Fail(broken_);
  if (remain_ > 0) {
    if (b.empty()) co_return net::ReadFromResult{0, r_addr_};
    auto n = co_await stream_->Read(b.first(std::min(remain_, b.size())));
    if (!n) {
      broken_ = n.error();
      co_return Fail(n.error());
    }
    remain_ -= *n;
    net::ReadFromResult out{*n, r_addr_};
    if (remain_ == 0) r_addr_ = nullptr;
    co_return out;
  }
  auto p = co_await ReadPacket(*stream_, b);
  if (!p) {
    // A buffer too short for an address leaves the stream untouched.
    if (b.size() >= netip::kMaxSocksAddrLen) broken_ = p.error();
    co_return Fail(p.error());
  }
  auto addr = FrameAddr(p->addr);
  if (p->remain > 0) {
    remain_ = p->remain;
    r_addr_ = addr;
  }
  co_return net::ReadFromResult{p->n, std::move(addr)};
}

Task<Result<net::Datagram>> PacketConn::WaitReadFrom() {
  auto guard = co_await mux_.Lock();
  if (!guard) co_return Fail(guard.error());
  if (broken_) co_return Fail(broken_);
  auto fail = [this](Error e) {
    broken_ = e;
    return Fail(std::move(e));
  };
  auto addr = co_await socks5::ReadAddr(*stream_);
  if (!addr) co_return fail(addr.error());
  if (addr->Type() != netip::kSocksAtypIPv4 && addr->Type() != netip::kSocksAtypIPv6 &&
      addr->Type() != netip::kSocksAtypDomainName) {
    co_return fail(ErrParseAddr());
  }
  auto data = buf::Buffer::New(kStreamBuffer);
  auto head = data.Extend(4);
  if (auto st = co_await net::ReadFull(*stream_, head); !st) co_return fail(st.error());
  const size_t length = size_t(head[0]) << 8 | head[1];
  if (length > kMaxPayload) co_return fail(ErrPacketInvalid());
  data.Reset();
  if (length > 0) {
    if (auto st = co_await net::ReadFull(*stream_, data.Extend(length)); !st)
      co_return fail(st.error());
  }
  co_return net::Datagram{std::move(data), FrameAddr(*addr)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  const auto target = netip::SocksAddr::FromNetAddr(addr);
  // A frame without an address would be read as garbage from its first byte on.
  if (target.Empty()) co_return Fail(ErrParseAddr());
  co_return co_await WritePacket(*stream_, target, b);
}

}  // namespace orvane::transport::trojan
