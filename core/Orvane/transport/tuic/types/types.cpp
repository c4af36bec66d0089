#include "transport/tuic/types/types.h"

#include <openssl/crypto.h>

#include "common/bytes/endian.h"
#include "common/netip/netip.h"

namespace orvane::transport::tuic {

const Error& ErrClientClosed() {
  static const Error e = Error::New("tuic: client closed");
  return e;
}

const Error& ErrTooManyOpenStreams() {
  static const Error e = Error::New("tuic: too many open streams");
  return e;
}

Result<CommandHead> ReadCommandHead(Reader& r) {
  auto v = r.U8();
  if (!v) return Fail(v.error());
  auto t = r.U8();
  if (!t) return Fail(t.error());
  return CommandHead{*v, *t};
}

std::string CommandTypeString(uint8_t t) {
  switch (t) {
    case 0: return "Authenticate";
    case 1: return "Connect";
    case 2: return "Packet";
    case 3: return "Dissociate";
    case 4: return "Heartbeat";
    default: return gofmt::Sprintf("UnknowCommand: %#x", t);
  }
}

Status CheckCommandType(const CommandHead& h, uint8_t want, std::string (*name)(uint8_t)) {
  if (h.type != want) return Fail(Errorf("error command type: %s", name(h.type)));
  return Ok();
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

Result<Bytes> ExportKeyingMaterial(const quic::Connection& conn, std::span<const uint8_t> label,
                                   std::span<const uint8_t> context, size_t length) {
  auto km = conn.ExportKeyingMaterial(label, context, length);
  if (!km) return Fail(Error::Wrap("tuic: export keying material", km.error()));
  return km;
}

StreamConn::~StreamConn() = default;

Status StreamConn::Close() {
  std::call_once(once_, [this] {
    (void)stream_->SetWriteDeadline(clock_->Now());
    close_result_ = stream_->Close();
    if (close_defer_) std::exchange(close_defer_, nullptr)();
  });
  return close_result_;
}

// Address

Result<Address> Address::FromMetadata(const constant::Metadata& m, bool map_v4_in_v6) {
  Address a;
  a.port = m.dst_port;
  if (!m.host.empty()) {
    if (m.host.size() > 255) return Fail(Errorf("tuic: host name of %d bytes is too long", m.host.size()));
    a.type = kDomain;
    a.addr.push_back(static_cast<uint8_t>(m.host.size()));
    a.addr.insert(a.addr.end(), m.host.begin(), m.host.end());
  } else if (!m.dst_ip.IsValid()) {
    a.type = kDomain;
    a.addr = {0};
  } else if (m.dst_ip.Is4() || (map_v4_in_v6 && m.dst_ip.Is4In6())) {
    a.type = kIPv4;
    auto b = m.dst_ip.As4();
    a.addr.assign(b.begin(), b.end());
  } else {
    a.type = kIPv6;
    auto b = m.dst_ip.As16();
    a.addr.assign(b.begin(), b.end());
  }
  return a;
}

Address Address::FromAddrPort(const netip::AddrPort& ap) {
  Address a;
  a.port = ap.port();
  const auto& ip = ap.addr();
  if (ip.Is4() || ip.Is4In6()) {
    a.type = kIPv4;
    auto b = ip.As4();
    a.addr.assign(b.begin(), b.end());
  } else {
    a.type = kIPv6;
    auto b = ip.As16();
    a.addr.assign(b.begin(), b.end());
  }
  return a;
}

Result<Address> Address::FromNetAddr(const netip::NetAddr& na) {
  if (auto ap = na.GetAddrPort(); ap && ap->addr().IsValid()) return FromAddrPort(*ap);
  const std::string text = na.String();
  if (auto ap = netip::ParseAddrPort(text)) return FromAddrPort(*ap);
  constant::Metadata m;
  if (auto s = m.SetRemoteAddress(text); !s) return Fail(s.error());
  return FromMetadata(m, true);
}

netip::SocksAddr Address::SocksAddr() const {
  Bytes b;
  b.reserve(addr.size() + 3);
  switch (type) {
    case kDomain: b.push_back(3); break;
    case kIPv4: b.push_back(1); break;
    case kIPv6: b.push_back(4); break;
    default: b.push_back(0); break;
  }
  b.insert(b.end(), addr.begin(), addr.end());
  PutU16(b, port);
  return netip::SocksAddr(std::move(b));
}

netip::NetAddrPtr Address::UDPAddr() const {
  bool ok = false;
  netip::Addr ip = netip::AddrFromSlice(addr, &ok);
  return netip::UDPAddrFrom(netip::AddrPortFrom(ok ? ip : netip::Addr(), port));
}

std::string Address::String() const {
  if (type == kDomain) {
    std::string name(addr.begin() + (addr.empty() ? 0 : 1), addr.end());
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return name + ":" + std::to_string(port);
  }
  bool ok = false;
  netip::Addr ip = netip::AddrFromSlice(addr, &ok);
  return netip::AddrPortFrom(ok ? ip : netip::Addr(), port).String();
}

// Reader

Result<uint8_t> Reader::U8() {
  if (b_.size() - off_ < 1) return Fail(ErrUnexpectedEOF());
  return b_[off_++];
}

Result<uint16_t> Reader::U16() {
  if (b_.size() - off_ < 2) return Fail(ErrUnexpectedEOF());
  uint16_t v = static_cast<uint16_t>(b_[off_] << 8 | b_[off_ + 1]);
  off_ += 2;
  return v;
}

Result<uint32_t> Reader::U32() {
  if (b_.size() - off_ < 4) return Fail(ErrUnexpectedEOF());
  uint32_t v = bytes::LoadBE32(b_.data() + off_);
  off_ += 4;
  return v;
}

Result<std::span<const uint8_t>> Reader::Take(size_t n) {
  if (b_.size() - off_ < n) return Fail(ErrUnexpectedEOF());
  auto s = b_.subspan(off_, n);
  off_ += n;
  return s;
}

Result<Address> Reader::ReadAddress(bool port_after_none) {
  Address a;
  auto t = U8();
  if (!t) return Fail(t.error());
  a.type = *t;
  size_t n = 0;
  switch (a.type) {
    case Address::kDomain: {
      auto l = U8();
      if (!l) return Fail(l.error());
      a.addr.push_back(*l);
      n = *l;
      break;
    }
    case Address::kIPv4: n = 4; break;
    case Address::kIPv6: n = 16; break;
    default: break;
  }
  if (n) {
    auto b = Take(n);
    if (!b) return Fail(b.error());
    a.addr.insert(a.addr.end(), b->begin(), b->end());
  }
  if (a.type == Address::kNone && !port_after_none) return a;
  auto p = U16();
  if (!p) return Fail(p.error());
  a.port = *p;
  return a;
}

void PutAddress(Bytes& b, const Address& a, bool port_after_none) {
  b.push_back(a.type);
  if (a.type == Address::kNone && !port_after_none) return;
  b.insert(b.end(), a.addr.begin(), a.addr.end());
  PutU16(b, a.port);
}

size_t AddressWireLen(std::span<const uint8_t> b, bool port_after_none) {
  if (b.empty()) return 1;
  switch (b[0]) {
    case Address::kDomain:
      if (b.size() < 2) return 2;
      return 2 + size_t{b[1]} + 2;
    case Address::kIPv4: return 1 + 4 + 2;
    case Address::kIPv6: return 1 + 16 + 2;
    case Address::kNone:
      if (!port_after_none) return 1;
      return 3;
    default: return 3;
  }
}

Task<Result<Bytes>> ReadAll(quic::ReceiveStream& s, size_t limit) {
  Bytes out;
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) break;
      co_return Fail(n.error());
    }
    if (out.size() + *n > limit) co_return Fail("tuic: command too long");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

Task<Result<Bytes>> ReadHeadAndAddress(net::wrap::BufferedConn& c, size_t head_len,
                                       bool port_after_none) {
  size_t need = head_len + 1;
  for (;;) {
    auto p = co_await c.Peek(need);
    if (!p) {
      if (Is(p.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(p.error());
    }
    size_t total = head_len + AddressWireLen(p->subspan(head_len), port_after_none);
    if (total <= p->size()) {
      Bytes out(p->begin(), p->begin() + static_cast<std::ptrdiff_t>(total));
      auto d = co_await c.Discard(total);
      if (!d) co_return Fail(d.error());
      co_return out;
    }
    need = total;
  }
}

Task<Status> SendOnUniStream(quic::Connection& conn, std::span<const uint8_t> b) {
  auto s = co_await conn.OpenUniStream();
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(b);
  if (!w) {
    (*s)->CancelWrite(0);
    co_return Fail(w.error());
  }
  co_return co_await (*s)->CloseWrite();
}

bool IsNetworkError(const Error& err) {
  if (!err) return false;
  return err.Timeout() || Is(err, quic::ErrConnectionLost()) ||
         Is(err, quic::ErrApplicationClosed()) || Is(err, net::ErrClosed());
}

bool AuthGate::Decide(bool ok, std::string user) {
  {
    std::lock_guard lk(mu_);
    if (decided_) return false;
    decided_ = true;
    user_ = std::move(user);
    ok_.store(ok, std::memory_order_release);
  }
  return result_.Set(ok);
}

std::string AuthGate::User() const {
  std::lock_guard lk(mu_);
  return user_;
}

Task<bool> AuthGate::Wait() {
  auto r = co_await result_.Wait();
  co_return r.has_value() && *r;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::transport::tuic
