/*
 * Carries UDP packets over one TCP-like stream. Each packet is framed as an address type byte, the
 * address, a two-byte port, a two-byte length and the payload, with the high byte first. WriteTo
 * builds such frames and ReadFrom takes them apart; neither side has a marker to find a frame
 * start again, so each frame must be read and written whole. Version 2 differs only in a request
 * sent ahead of the first packet.
 */
#include "adapter/outbound/tuic/uot.h"

#include <mutex>
#include <vector>

#include "common/net/io.h"
#include "common/net/wrap/conns.h"
#include "constant/metadata.h"
#include "transport/socks5/socks5.h"

namespace orvane::adapter::outbound {

// Every version other than 2 gets the version 1 name. The stream has to be opened to the name of
// the version later given to NewUoTPacketConn, as the name tells the server whether a request
// comes first.
std::string UoTMagicHost(int version) {
  return version == 2 ? "sp.v2.udp-over-tcp.arpa" : "sp.udp-over-tcp.arpa";
}

namespace {

using Bytes = std::vector<uint8_t>;
using net::Task;

// The address in the UDP-over-TCP numbering: 0 IPv4, 1 IPv6, 2 domain.
Result<Bytes> EncodeAddr(const netip::NetAddr& a) {
  Bytes b;
  if (auto ap = a.GetAddrPort(); ap && ap->addr().IsValid()) {
    auto ip = ap->addr().Unmap();
    if (ip.Is4()) {
      b.push_back(0);
      auto v = ip.As4();
      b.insert(b.end(), v.begin(), v.end());
    } else {
      b.push_back(1);
      auto v = ip.As16();
      b.insert(b.end(), v.begin(), v.end());
    }
    // High byte first: port 443 is sent as 1 and 187.
    b.push_back(static_cast<uint8_t>(ap->port() >> 8));
    b.push_back(static_cast<uint8_t>(ap->port()));
    return b;
  }
  // No valid IP is at hand, so the text form is split into host and port. The host length travels
  // in one byte, which is why an empty host or one above 255 bytes is refused.
  constant::Metadata m;
  if (auto s = m.SetRemoteAddress(a.String()); !s) return Fail(s.error());
  if (m.host.empty() || m.host.size() > 255) return Fail("uot: bad destination");
  b.push_back(2);
  b.push_back(static_cast<uint8_t>(m.host.size()));
  b.insert(b.end(), m.host.begin(), m.host.end());
  b.push_back(static_cast<uint8_t>(m.dst_port >> 8));
  b.push_back(static_cast<uint8_t>(m.dst_port));
  return b;
}

class UoTPacketConn final : public net::PacketConn {
 public:
  UoTPacketConn(net::ConnPtr c, int version, netip::NetAddrPtr dst)
      : c_(std::make_shared<net::wrap::BufferedConn>(std::move(c))),
        version_(version),
        dst_(std::move(dst)) {}

  net::Executor GetExecutor() const override { return c_->GetExecutor(); }

  // Reads one frame in several steps, so calls must not overlap: two readers would take parts of
  // each other's frames. An unknown type is an error, because the length of the address and thus
  // the end of the frame cannot be known.
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto t = co_await c_->ReadByte();
    if (!t) co_return Fail(t.error());
    size_t alen = 0;
    if (*t == 0) alen = 4;
    else if (*t == 1) alen = 16;
    else if (*t == 2) {
      auto l = co_await c_->ReadByte();
      if (!l) co_return Fail(l.error());
      alen = *l;
    } else {
      co_return Fail("uot: unknown address type");
    }
    // The four extra bytes are the port and the payload length, which follow the address directly.
    Bytes head(alen + 4);
    if (auto s = co_await ReadFull(head); !s) co_return Fail(s.error());
    const uint16_t port = static_cast<uint16_t>(head[alen] << 8 | head[alen + 1]);
    const size_t len = size_t{head[alen + 2]} << 8 | head[alen + 3];
    // The payload is read in full even if b is smaller, since leftover bytes would be taken for
    // the next header. A 1500-byte packet read into 1000 bytes yields 1000, and the other 500 are
    // dropped, as with a UDP socket.
    Bytes data(len);
    if (auto s = co_await ReadFull(data); !s) co_return Fail(s.error());
    const size_t n = std::min(b.size(), len);
    std::copy_n(data.begin(), n, b.begin());
    netip::NetAddrPtr from;
    if (*t == 2) {
      from = transport::socks5::ParseAddr(std::string(head.begin(), head.begin() + alen) + ":" +
                                          std::to_string(port))
                 .UDPNetAddr();
    } else {
      bool ok = false;
      // The flag needs no check: alen is 4 or 16 here, both valid address lengths.
      auto ip = netip::AddrFromSlice(std::span(head).first(alen), &ok);
      from = netip::UDPAddrFrom(netip::AddrPortFrom(ip, port));
    }
    co_return net::ReadFromResult{n, from};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    // The length field has two bytes, so 65535 is the largest payload it can express.
    if (b.size() > 65535) co_return Fail("uot: packet too large");
    auto a = EncodeAddr(addr);
    if (!a) co_return Fail(a.error());
    // Request, header and payload are gathered in one buffer and sent by a single Write, so the
    // parts of a frame are not issued separately.
    Bytes out;
    // The request goes out once per stream, together with the first packet; until then nothing is
    // written.
    if (version_ == 2 && !sent_request_) {
      // The request: not connect, then the destination in the SOCKS numbering.
      out.push_back(0);
      auto s = transport::socks5::ParseAddrToSocksAddr(dst_);
      out.insert(out.end(), s.Bytes().begin(), s.Bytes().end());
      sent_request_ = true;
    }
    out.insert(out.end(), a->begin(), a->end());
    out.push_back(static_cast<uint8_t>(b.size() >> 8));
    out.push_back(static_cast<uint8_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    auto w = co_await c_->Write(out);
    if (!w) co_return Fail(w.error());
    // Reports the payload size without the framing, as callers of a packet connection expect.
    co_return b.size();
  }

  Status Close() override { return c_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  Task<Status> ReadFull(std::span<uint8_t> b) {
    return net::ReadFull(*c_, b, net::PartialEOF::kAsIs);
  }

  std::shared_ptr<net::wrap::BufferedConn> c_;
  int version_;
  netip::NetAddrPtr dst_;
  bool sent_request_ = false;
};

}  // namespace

net::PacketConnPtr NewUoTPacketConn(net::ConnPtr stream, int version, netip::NetAddrPtr destination) {
  return std::make_shared<UoTPacketConn>(std::move(stream), version, std::move(destination));
}

}  // namespace orvane::adapter::outbound
