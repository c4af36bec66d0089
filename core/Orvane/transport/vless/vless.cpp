#include "transport/vless/vless.h"

#include <algorithm>

#include "common/net/io.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::vless {

namespace {

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

bool GetVarint(std::span<const uint8_t> b, size_t& i, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (i >= b.size()) return false;
    const uint8_t c = b[i++];
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

void PutField(std::vector<uint8_t>& out, uint8_t number, const std::string& s) {
  if (s.empty()) return;
  out.push_back(uint8_t(number << 3 | 2));
  PutVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

using net::ReadFull;

}  // namespace

const Error& ErrResponseVersion() {
  static const Error e = Error::New("unexpected response version");
  return e;
}

std::vector<uint8_t> Addons::Marshal() const {
  std::vector<uint8_t> out;
  PutField(out, 1, flow);
  PutField(out, 2, seed);
  return out;
}

Result<Addons> Addons::Unmarshal(std::span<const uint8_t> b) {
  Addons a;
  size_t i = 0;
  while (i < b.size()) {
    uint64_t key = 0;
    if (!GetVarint(b, i, key)) return Fail(Error::New("vless: invalid addons"));
    const uint64_t number = key >> 3, wire = key & 7;
    uint64_t v = 0;
    switch (wire) {
      case 0:
        if (!GetVarint(b, i, v)) return Fail(Error::New("vless: invalid addons"));
        break;
      case 1:
      case 5: {
        const size_t n = wire == 1 ? 8 : 4;
        if (b.size() - i < n) return Fail(Error::New("vless: invalid addons"));
        i += n;
        break;
      }
      case 2: {
        if (!GetVarint(b, i, v) || v > b.size() - i) return Fail(Error::New("vless: invalid addons"));
        const std::string s(b.begin() + long(i), b.begin() + long(i + v));
        if (number == 1) a.flow = s;
        if (number == 2) a.seed = s;
        i += v;
        break;
      }
      default:
        return Fail(Error::New("vless: invalid addons"));
    }
  }
  return a;
}

Result<DstAddr> DomainDst(std::string_view host, uint16_t port, bool udp) {
  if (host.size() > 255) {
    return Fail(Errorf("vless: host name of %d bytes is longer than 255 bytes", host.size()));
  }
  DstAddr d;
  d.udp = udp;
  d.addr_type = kAtypDomain;
  d.addr.push_back(uint8_t(host.size()));
  d.addr.insert(d.addr.end(), host.begin(), host.end());
  d.port = port;
  return d;
}

Result<net::ConnPtr> Client::StreamConn(net::ConnPtr c, const DstAddr& dst) const {
  auto conn = std::make_shared<Conn>(c, uuid_, addons_, dst);
  if (addons_ && addons_->flow == vision::kFlow) {
    auto v = vision::Conn::New(conn, c, uuid_);
    if (!v) return Fail(v.error());
    return net::ConnPtr(std::move(*v));
  }
  return net::ConnPtr(std::move(conn));
}

Conn::Conn(net::ConnPtr c, const Uuid& id, std::shared_ptr<const Addons> addons, DstAddr dst)
    : ForwardingConn(std::move(c), net::BufferPath::kForward),
      id_(id),
      addons_(std::move(addons)),
      dst_(std::move(dst)) {}

std::vector<uint8_t> Conn::RequestHeader() const {
  std::vector<uint8_t> a;
  if (addons_) a = addons_->Marshal();
  std::vector<uint8_t> h;
  h.reserve(22 + a.size() + dst_.addr.size());
  h.push_back(kVersion);
  h.insert(h.end(), id_.begin(), id_.end());
  h.push_back(uint8_t(a.size()));
  h.insert(h.end(), a.begin(), a.end());
  if (dst_.mux) {
    h.push_back(kCommandMux);
    return h;
  }
  h.push_back(dst_.udp ? kCommandUDP : kCommandTCP);
  h.push_back(uint8_t(dst_.port >> 8));
  h.push_back(uint8_t(dst_.port));
  h.push_back(dst_.addr_type);
  h.insert(h.end(), dst_.addr.begin(), dst_.addr.end());
  return h;
}

Task<Status> Conn::SendRequest(std::span<const uint8_t> payload) {
  std::vector<uint8_t> h = RequestHeader();
  buf::Buffer b = buf::Buffer::WithHeadroom(next_->FrontHeadroom(), h.size() + payload.size(),
                                            next_->RearHeadroom());
  (void)b.Write(h);
  (void)b.Write(payload);
  co_return co_await next_->WriteBuffer(std::move(b));
}

Task<Status> Conn::RecvResponse() {
  uint8_t h[2];
  if (auto s = co_await ReadFull(*next_, h); !s) co_return s;
  if (h[0] != kVersion) co_return Fail(ErrResponseVersion());
  if (h[1] != 0) {
    uint8_t skip[255];
    if (auto s = co_await ReadFull(*next_, {skip, h[1]}); !s) co_return s;
  }
  co_return Ok();
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (sent_) co_return co_await next_->Write(b);
  if (auto s = co_await SendRequest(b); !s) co_return Fail(s.error());
  sent_ = true;
  co_return b.size();
}

Task<Status> Conn::WriteBuffer(buf::Buffer b) {
  if (sent_) co_return co_await next_->WriteBuffer(std::move(b));
  auto s = co_await SendRequest(b.Bytes());
  if (s) sent_ = true;
  co_return s;
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!received_) {
    if (auto s = co_await RecvResponse(); !s) co_return Fail(s.error());
    received_ = true;
  }
  co_return co_await next_->Read(b);
}

Task<Status> Conn::ReadBuffer(buf::Buffer& b) {
  if (!received_) {
    if (auto s = co_await RecvResponse(); !s) co_return s;
    received_ = true;
  }
  co_return co_await next_->ReadBuffer(b);
}

Task<void> Conn::WaitReadable() {
  // The next layer, or what it lets a reader read in its place.
  net::ReadWaiter* lower = nullptr;
  for (auto c = next_; c && !lower; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
    lower = dynamic_cast<net::ReadWaiter*>(c.get());
  }
  if (lower) co_await lower->WaitReadable();
}

Task<Result<size_t>> FramedConn::Read(std::span<uint8_t> b) {
  uint8_t h[2];
  if (auto s = co_await ReadFull(*next_, h); !s) co_return Fail(s.error());
  const size_t len = size_t(h[0]) << 8 | h[1];
  const size_t keep = std::min(len, b.size());
  if (auto s = co_await ReadFull(*next_, b.first(keep)); !s) co_return Fail(s.error());
  for (size_t left = len - keep; left > 0;) {
    uint8_t skip[2048];
    const size_t n = std::min(left, sizeof skip);
    if (auto s = co_await ReadFull(*next_, {skip, n}); !s) co_return Fail(s.error());
    left -= n;
  }
  co_return keep;
}

Task<Result<size_t>> FramedConn::Write(std::span<const uint8_t> b) {
  if (b.size() > 65535) co_return Fail(Error::New("vless: datagram longer than 65535 bytes"));
  buf::Buffer f = buf::Buffer::WithHeadroom(next_->FrontHeadroom(), 2 + b.size(),
                                            next_->RearHeadroom());
  const uint8_t h[2] = {uint8_t(b.size() >> 8), uint8_t(b.size())};
  (void)f.Write(h);
  (void)f.Write(b);
  if (auto s = co_await next_->WriteBuffer(std::move(f)); !s) co_return Fail(s.error());
  co_return b.size();
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto n = co_await framed_->Read(b);
  if (!n) co_return Fail(n.error());
  co_return net::ReadFromResult{*n, remote_};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr&) {
  co_return co_await framed_->Write(b);
}

Task<Result<net::Datagram>> PacketConn::WaitReadFrom() {
  net::Datagram d{buf::Buffer::New(65535), remote_};
  auto n = co_await framed_->Read(d.data.FreeBytes());
  if (!n) co_return Fail(n.error());
  d.data.Extend(*n);
  co_return d;
}

std::string Request::Destination() const {
  if (dst.mux) return {};
  std::string host;
  if (dst.addr_type == kAtypDomain) {
    host.assign(dst.addr.begin() + 1, dst.addr.end());
  } else if (dst.addr_type == kAtypIPv4) {
    std::array<uint8_t, 4> a;
    std::copy_n(dst.addr.begin(), 4, a.begin());
    host = netip::AddrFrom4(a).String();
  } else {
    std::array<uint8_t, 16> a;
    std::copy_n(dst.addr.begin(), 16, a.begin());
    host = "[" + netip::AddrFrom16(a).String() + "]";
  }
  return host + ":" + std::to_string(dst.port);
}

Task<Result<Request>> ReadRequest(net::Conn& c) {
  uint8_t h[18];
  if (auto s = co_await ReadFull(c, h); !s) co_return Fail(s.error());
  if (h[0] != kVersion) co_return Fail(Errorf("vless: unknown request version %d", int(h[0])));
  Request r;
  std::copy_n(h + 1, 16, r.uuid.begin());
  std::vector<uint8_t> a(h[17]);
  if (auto s = co_await ReadFull(c, a); !s) co_return Fail(s.error());
  auto addons = Addons::Unmarshal(a);
  if (!addons) co_return Fail(addons.error());
  r.addons = std::move(*addons);
  uint8_t cmd;
  if (auto s = co_await ReadFull(c, {&cmd, 1}); !s) co_return Fail(s.error());
  r.command = cmd;
  if (cmd == kCommandMux) {
    r.dst.mux = true;
    co_return r;
  }
  if (cmd != kCommandTCP && cmd != kCommandUDP) {
    co_return Fail(Errorf("vless: unknown request command %d", int(cmd)));
  }
  r.dst.udp = cmd == kCommandUDP;
  uint8_t pa[3];
  if (auto s = co_await ReadFull(c, pa); !s) co_return Fail(s.error());
  r.dst.port = uint16_t(pa[0] << 8 | pa[1]);
  r.dst.addr_type = pa[2];
  size_t len = 0;
  if (pa[2] == kAtypIPv4) {
    len = 4;
  } else if (pa[2] == kAtypIPv6) {
    len = 16;
  } else if (pa[2] == kAtypDomain) {
    uint8_t l;
    if (auto s = co_await ReadFull(c, {&l, 1}); !s) co_return Fail(s.error());
    r.dst.addr.push_back(l);
    len = l;
  } else {
    co_return Fail(Errorf("vless: unknown address type %d", int(pa[2])));
  }
  const size_t at = r.dst.addr.size();
  r.dst.addr.resize(at + len);
  if (auto s = co_await ReadFull(c, std::span<uint8_t>(r.dst.addr).subspan(at)); !s) {
    co_return Fail(s.error());
  }
  co_return r;
}

Task<Result<size_t>> ServerConn::Write(std::span<const uint8_t> b) {
  if (sent_) co_return co_await next_->Write(b);
  buf::Buffer f = buf::Buffer::WithHeadroom(next_->FrontHeadroom(), 2 + b.size(), 0);
  const uint8_t h[2] = {kVersion, 0};
  (void)f.Write(h);
  (void)f.Write(b);
  if (auto s = co_await next_->WriteBuffer(std::move(f)); !s) co_return Fail(s.error());
  sent_ = true;
  co_return b.size();
}

Task<Status> ServerConn::WriteBuffer(buf::Buffer b) {
  if (sent_) co_return co_await next_->WriteBuffer(std::move(b));
  auto w = co_await Write(b.Bytes());
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Result<net::ConnPtr> NewServerStream(net::ConnPtr c, net::ConnPtr carrier, const Request& r) {
  auto s = std::make_shared<ServerConn>(std::move(c));
  if (r.addons.flow == vision::kFlow) {
    auto v = vision::Conn::New(s, std::move(carrier), r.uuid);
    if (!v) return Fail(v.error());
    return net::ConnPtr(std::move(*v));
  }
  if (!r.addons.flow.empty()) return Fail(Errorf("vless: unsupported flow %q", r.addons.flow));
  return net::ConnPtr(std::move(s));
}

}  // namespace orvane::transport::vless
