// XUDP and packet-addr: datagrams with their own addresses over one VMess stream.
#include <algorithm>
#include <cstring>

#include "common/async/async.h"
#include "transport/vmess/vmess.h"
#include "transport/vmess/vmess_internal.h"

namespace orvane::transport::vmess {

namespace {

const Error& ErrXudp() {
  static const Error e = Error::New("xudp: invalid frame");
  return e;
}

}  // namespace

// Moves the port from the front to the back: the SOCKS form is type, address, port, and the type
// codes differ, so each one is mapped. {0, 53, 1, 8, 8, 8, 8} becomes the IPv4 type, 8 8 8 8, 0
// 53, with 7 bytes taken (3 + 4). Bytes behind the address are left to the caller, who finds them
// by the returned count.
std::optional<std::pair<netip::SocksAddr, size_t>> ParseMuxDestination(
    std::span<const uint8_t> meta) {
  if (meta.size() < 3) return std::nullopt;
  const uint8_t type = meta[2];
  auto rest = meta.subspan(3);
  std::vector<uint8_t> a;
  size_t len = 0;
  if (type == 1 && rest.size() >= 4) {
    a.push_back(netip::kSocksAtypIPv4);
    len = 4;
  } else if (type == 3 && rest.size() >= 16) {
    a.push_back(netip::kSocksAtypIPv6);
    len = 16;
  } else if (type == 2 && !rest.empty() && rest.size() >= 1 + size_t(rest[0])) {
    // The length byte in front of a name is part of the SOCKS form too, so it is copied along with
    // the name and counted in len.
    a.push_back(netip::kSocksAtypDomainName);
    len = 1 + size_t(rest[0]);
  } else {
    return std::nullopt;
  }
  a.insert(a.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
  a.push_back(meta[0]);
  a.push_back(meta[1]);
  return std::make_pair(netip::SocksAddr(std::move(a)), 3 + len);
}

// Parses `port ‖ type ‖ address` from meta as a datagram's address; null when malformed.
net::NetAddrPtr ParseMuxAddress(std::span<const uint8_t> meta) {
  auto d = ParseMuxDestination(meta);
  return d ? d->first.PacketNetAddr() : nullptr;
}

// The inverse of ParseMuxDestination: the two port bytes at the end of the SOCKS form go first,
// then the mapped type, then what lies between the SOCKS type byte and the port.
void AppendMuxAddress(std::vector<uint8_t>& out, const netip::SocksAddr& a) {
  auto b = a.Bytes();
  if (b.empty()) {
    // Returning here also keeps the b.size() - 2 below from wrapping around on an empty address.
    out.insert(out.end(), {0, 0, 1, 0, 0, 0, 0});
    return;
  }
  out.push_back(b[b.size() - 2]);
  out.push_back(b[b.size() - 1]);
  out.push_back(a.Type() == netip::kSocksAtypIPv4         ? 1
                : a.Type() == netip::kSocksAtypDomainName ? 2
                                                          : 3);
  out.insert(out.end(), b.begin() + 1, b.end() - 2);
}

namespace {

// Each datagram travels as a frame: u16 length of the metadata, the metadata, u16 length of the
// data, the data. Lengths are big-endian. The metadata starts with two zero bytes when sent, a
// status and an option byte; a network byte and an address may follow.
class XudpConn final : public net::PacketConn {
 public:
  XudpConn(net::ConnPtr stream, std::array<uint8_t, 8> global_id, net::NetAddrPtr first)
      : stream_(std::move(stream)), reader_(stream_), global_id_(global_id), first_(first) {}

  net::Executor GetExecutor() const override { return stream_->GetExecutor(); }
  Status Close() override { return stream_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    // The data length field has 16 bits; a larger size would be cut and the peer would lose the
    // frame boundaries.
    if (b.size() > 65535) co_return Fail(Error::New("xudp: datagram too large"));
    std::vector<uint8_t> meta = {0, 0, uint8_t(sent_new_ ? 2 : 1), 1, 2};
    AppendMuxAddress(meta, netip::SocksAddr::FromNetAddr(addr));
    if (!sent_new_) meta.insert(meta.end(), global_id_.begin(), global_id_.end());
    std::vector<uint8_t> f = {uint8_t(meta.size() >> 8), uint8_t(meta.size())};
    // g++ 12 checks the copy of vector::insert against the old, smaller buffer on its reallocation
    // path (a false positive: the bytes go to the grown buffer)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    f.insert(f.end(), meta.begin(), meta.end());
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    f.push_back(uint8_t(b.size() >> 8));
    f.push_back(uint8_t(b.size()));
    f.insert(f.end(), b.begin(), b.end());
    auto w = co_await stream_->Write(f);
    if (!w) co_return Fail(w.error());
    // Set after the write has succeeded, so that a failed first write leaves the next frame a New
    // one, global id included.
    sent_new_ = true;
    co_return b.size();
  }

  // One reader at a time parses frames, since a frame takes several reads of the stream. The first
  // error, the end included, is kept and returned from then on: parsing may have stopped inside a
  // frame, and what follows could not be told from a frame's start.
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto guard = co_await mu_.Lock();
    if (!guard) co_return Fail(guard.error());
    if (broken_) co_return Fail(broken_);
    auto r = co_await ReadFrame(b);
    if (!r) broken_ = r.error();
    co_return r;
  }

 private:
  net::Task<Result<net::ReadFromResult>> ReadFrame(std::span<uint8_t> b) {
    for (;;) {
      auto head = co_await reader_.Get(2);
      if (!head) co_return Fail(head.error());
      const size_t meta_len = size_t((*head)[0]) << 8 | (*head)[1];
      // The four bytes up to the option are indexed below without another check, hence the lower
      // bound.
      if (meta_len < 4 || meta_len > 512) co_return Fail(ErrXudp());
      auto m = co_await reader_.Get(meta_len);
      if (!m) co_return Fail(m.error());
      // Copied because the Get calls for the data may move or resize the reader's buffer, which
      // ends the validity of m's span.
      std::vector<uint8_t> meta(m->begin(), m->end());
      const uint8_t status = meta[2], opt = meta[3];
      std::vector<uint8_t> data;
      // The data is taken before the status is looked at, so a skipped frame's payload goes too
      // and the next round starts at a frame boundary. A keep-alive carrying 3 bytes is passed
      // over this way.
      if (opt & 0x01) {
        auto l = co_await reader_.Get(2);
        if (!l) co_return Fail(l.error());
        const size_t len = size_t((*l)[0]) << 8 | (*l)[1];
        auto d = co_await reader_.Get(len);
        if (!d) co_return Fail(d.error());
        data.assign(d->begin(), d->end());
      }
      if (status == 0x03 || (opt & 0x02)) co_return Fail(net::ErrEOF());
      if (status != 0x02 || !(opt & 0x01)) continue;  // New, KeepAlive, Keep without data
      // A frame without an address counts as coming from the first destination.
      net::NetAddrPtr from = first_;
      if (meta_len > 4 && meta[4] == 0x02) {
        // The port starts at offset 5, behind the network byte at meta[4].
        from = ParseMuxAddress(std::span<const uint8_t>(meta).subspan(5));
        if (!from) co_return Fail(ErrXudp());
      }
      // What does not fit into b is dropped, not kept for the next read; the frame is already
      // consumed.
      const size_t n = std::min(b.size(), data.size());
      std::copy_n(data.begin(), n, b.begin());
      co_return net::ReadFromResult{n, from};
    }
  }

  // Must stay declared before reader_, which is initialised from this member after the
  // constructor's parameter has been moved from. Reads go through reader_, since a direct read
  // here would miss the bytes it holds ahead.
  net::ConnPtr stream_;
  ExactReader reader_;
  std::array<uint8_t, 8> global_id_;
  net::NetAddrPtr first_;
  bool sent_new_ = false;
  async::Mutex mu_;
  Error broken_;
};

// Carries no length field, so it depends on the stream giving back one datagram per read. It keeps
// no state between calls.
class PacketAddrConn final : public net::PacketConn {
 public:
  explicit PacketAddrConn(net::ConnPtr stream) : stream_(std::move(stream)) {}

  net::Executor GetExecutor() const override { return stream_->GetExecutor(); }
  Status Close() override { return stream_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    auto ap = addr.GetAddrPort();
    if (!ap) co_return Fail(Error::New("packet-addr: a datagram needs an IP destination"));
    std::vector<uint8_t> f;
    const auto ip = ap->addr().Unmap();
    if (ip.Is4()) {
      f.push_back(1);
      auto a = ip.As4();
      f.insert(f.end(), a.begin(), a.end());
    } else {
      f.push_back(2);
      auto a = ip.As16();
      f.insert(f.end(), a.begin(), a.end());
    }
    f.push_back(uint8_t(ap->port() >> 8));
    f.push_back(uint8_t(ap->port()));
    f.insert(f.end(), b.begin(), b.end());
    auto w = co_await stream_->Write(f);
    if (!w) co_return Fail(w.error());
    // Counts the payload alone, without the 7 or 19 address bytes in front of it.
    co_return b.size();
  }

  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    // The address arrives in the same read as the payload, while b has room for the caller's
    // payload only, so both land in a scratch buffer first.
    std::vector<uint8_t> d(65536);
    auto n = co_await stream_->Read(d);
    if (!n) co_return Fail(n.error());
    std::span<const uint8_t> p(d.data(), *n);
    net::NetAddrPtr from;
    size_t head = 0;
    // The 7 bytes are type, 4 address and 2 port; the IPv6 form has 1 + 16 + 2 = 19. An address
    // with nothing behind it is a valid empty datagram, an empty read is an error.
    if (!p.empty() && p[0] == 1 && p.size() >= 7) {
      std::array<uint8_t, 4> a;
      std::copy_n(p.begin() + 1, 4, a.begin());
      from = netip::UDPAddrFrom(netip::AddrPort(netip::AddrFrom4(a), uint16_t(p[5] << 8 | p[6])));
      head = 7;
    } else if (!p.empty() && p[0] == 2 && p.size() >= 19) {
      std::array<uint8_t, 16> a;
      std::copy_n(p.begin() + 1, 16, a.begin());
      from = netip::UDPAddrFrom(
          netip::AddrPort(netip::AddrFrom16(a), uint16_t(p[17] << 8 | p[18])));
      head = 19;
    } else {
      co_return Fail(Error::New("packet-addr: invalid address"));
    }
    const size_t k = std::min(b.size(), p.size() - head);
    std::copy_n(p.begin() + long(head), k, b.begin());
    co_return net::ReadFromResult{k, from};
  }

 private:
  net::ConnPtr stream_;
};

}  // namespace

net::PacketConnPtr NewPacketAddrConn(net::ConnPtr vmess_udp) {
  return std::make_shared<PacketAddrConn>(std::move(vmess_udp));
}

net::PacketConnPtr NewXudpConn(net::ConnPtr mux_stream, std::array<uint8_t, 8> global_id,
                               net::NetAddrPtr first) {
  return std::make_shared<XudpConn>(std::move(mux_stream), global_id, std::move(first));
}

// The reference first is used again after the co_await, so the caller has to keep it alive until
// the task finishes. It serves both as the request's destination and as the source reported for
// replies without an address.
net::Task<Result<net::PacketConnPtr>> Client::StreamXudpConn(net::ConnPtr c,
                                                             std::array<uint8_t, 8> global_id,
                                                             const netip::SocksAddr& first,
                                                             bool early) {
  auto conn = co_await Start(NewConn(std::move(c), kCommandMux, first), early);
  if (!conn) co_return Fail(conn.error());
  net::NetAddrPtr first_addr = first.PacketNetAddr();
  co_return std::make_shared<XudpConn>(*conn, global_id, first_addr);
}

}  // namespace orvane::transport::vmess
