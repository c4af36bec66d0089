#include "transport/gost/relay.h"

#include <charconv>

#include "common/bytes/endian.h"
#include "common/net/io.h"
#include "common/netip/hostport.h"

namespace orvane::transport::gost {

namespace {

using net::WriteAll;

// The end of stream stays as it is, inside a field too.
Task<Status> ReadExact(net::Conn& c, std::span<uint8_t> b) {
  return net::ReadFull(c, b, net::PartialEOF::kAsIs);
}

std::string RelayAddress(const RelayOption& o) {
  return netip::JoinHostPort(o.server, std::to_string(o.port));
}

}  // namespace

std::string_view RelayStatusText(uint8_t status) {
  switch (status) {
    case 0x01: return "bad request";
    case 0x02: return "unauthorized";
    case 0x03: return "forbidden";
    case 0x04: return "timeout";
    case 0x05: return "service unavailable";
    case 0x06: return "host unreachable";
    case 0x07: return "network unreachable";
    case 0x08: return "internal server error";
    default: return "unknown";
  }
}

Result<std::vector<uint8_t>> EncodeRelayFeature(uint8_t type, std::span<const uint8_t> data) {
  if (data.size() > 0xffff) return Fail(Error::New("gost relay feature payload too large"));
  std::vector<uint8_t> out;
  out.reserve(3 + data.size());
  out.push_back(type);
  bytes::AppendBE16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<std::vector<uint8_t>> EncodeRelayUserAuth(std::string_view user, std::string_view pass) {
  if (user.size() > 255 || pass.size() > 255) {
    return Fail(Error::New("gost relay username or password too long"));
  }
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(user.size()));
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<uint8_t>(pass.size()));
  out.insert(out.end(), pass.begin(), pass.end());
  return out;
}

Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return Fail(Errorf("invalid relay target address %q: %w", hostport, hp.error()));
  unsigned port = 0;
  const std::string& ps = hp->port;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size() || port > 65535) {
    return Fail(Errorf("invalid relay target port in %q", hostport));
  }
  std::vector<uint8_t> out;
  if (auto ip = netip::ParseAddr(hp->host); ip) {
    if (ip->Is4() || ip->Is4In6()) {
      out.push_back(1);
      auto b = ip->As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(4);
      auto b = ip->As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    if (hp->host.size() > 255) return Fail(Error::New("relay target host too long"));
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(hp->host.size()));
    out.insert(out.end(), hp->host.begin(), hp->host.end());
  }
  bytes::AppendBE16(out, port);
  return out;
}

Result<std::vector<std::vector<uint8_t>>> RelayRequest(uint8_t command, std::string_view target,
                                                       uint16_t network, std::string_view user,
                                                       std::string_view pass) {
  std::vector<std::vector<uint8_t>> features;
  if (!user.empty() || !pass.empty()) {
    auto auth = EncodeRelayUserAuth(user, pass);
    if (!auth) return Fail(auth.error());
    auto f = EncodeRelayFeature(kFeatureUserAuth, *auth);
    if (!f) return Fail(f.error());
    features.push_back(std::move(*f));
  }
  if (!target.empty()) {
    auto addr = EncodeRelayAddr(target);
    if (!addr) return Fail(addr.error());
    auto f = EncodeRelayFeature(kFeatureAddr, *addr);
    if (!f) return Fail(f.error());
    features.push_back(std::move(*f));
  }
  const uint8_t net_bytes[2] = {static_cast<uint8_t>(network >> 8), static_cast<uint8_t>(network)};
  auto nf = EncodeRelayFeature(kFeatureNetwork, net_bytes);
  if (!nf) return Fail(nf.error());
  features.push_back(std::move(*nf));
  size_t total = 0;
  for (const auto& f : features) total += f.size();
  if (total > 0xffff) return Fail(Error::New("gost relay feature list too large"));
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> head = {kRelayVersion, command};
  bytes::AppendBE16(head, total);
  out.push_back(std::move(head));
  for (auto& f : features) out.push_back(std::move(f));
  return out;
}

Task<Status> WriteRelayRequest(net::Conn& c, uint8_t command, std::string_view target,
                               uint16_t network, std::string_view user, std::string_view pass) {
  auto parts = RelayRequest(command, target, network, user, pass);
  if (!parts) co_return Fail(parts.error());
  for (const auto& p : *parts) {
    if (auto s = co_await WriteAll(c, p); !s) co_return s;
  }
  co_return Ok();
}

Task<Status> ReadRelayConnectResponse(net::Conn& c) {
  uint8_t head[4];
  if (auto s = co_await ReadExact(c, head); !s) co_return s;
  if (head[0] != kRelayVersion) co_return Fail(Errorf("gost relay bad version: %d", int(head[0])));
  if (head[1] != 0) {
    co_return Fail(Errorf("gost relay connect failed with status 0x%02x (%s)", int(head[1]),
                          RelayStatusText(head[1])));
  }
  size_t left = static_cast<size_t>(head[2]) << 8 | head[3];
  uint8_t skip[512];
  while (left > 0) {
    const size_t n = std::min(left, sizeof(skip));
    if (auto s = co_await ReadExact(c, std::span(skip, n)); !s) co_return s;
    left -= n;
  }
  co_return Ok();
}

mux::SessionConfig RelayMuxConfig(clock::ClockPtr clock) {
  mux::SessionConfig cfg = mux::DefaultConfig(mux::Wire::kSmux1);
  cfg.clock = std::move(clock);
  cfg.keep_alive_interval = {};
  cfg.keep_alive_timeout = {};
  cfg.max_frame_size = 32768;
  cfg.session_buffer = 4194304;
  cfg.stream_window = 65536;
  return cfg;
}

MuxConn::~MuxConn() { (void)session_->Close(); }

Task<Status> MuxConn::CloseWrite() {
  co_await net::wrap::CloseWrite(next_);
  co_return Ok();
}

Status MuxConn::Close() {
  Status s = next_->Close();
  Status ss = session_->Close();
  if (!s) return s;
  return ss;
}

Task<Result<net::ConnPtr>> NewMuxConn(net::ConnPtr c, clock::ClockPtr clock) {
  auto session = mux::Session::New(c, mux::Wire::kSmux1, true, RelayMuxConfig(std::move(clock)));
  auto st = co_await session->Open();
  if (!st) {
    (void)session->Close();
    co_return Fail(st.error());
  }
  co_return net::ConnPtr(std::make_shared<MuxConn>(std::move(*st), std::move(session)));
}

Task<Result<net::ReadFromResult>> RelayPacketConn::ReadFrom(std::span<uint8_t> b) {
  uint8_t len_bytes[2];
  if (auto s = co_await ReadExact(*conn_, len_bytes); !s) co_return Fail(s.error());
  const size_t len = static_cast<size_t>(len_bytes[0]) << 8 | len_bytes[1];
  net::ReadFromResult out;
  out.addr = netip::UDPAddrFrom(raddr_);
  if (b.size() < len) {
    // The datagram does not fit: its front is returned, the rest is dropped.
    std::vector<uint8_t> tmp(len);
    if (auto s = co_await ReadExact(*conn_, tmp); !s) co_return Fail(s.error());
    std::copy(tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(b.size()), b.begin());
    out.n = b.size();
    co_return out;
  }
  if (auto s = co_await ReadExact(*conn_, b.first(len)); !s) co_return Fail(s.error());
  out.n = len;
  co_return out;
}

Task<Result<size_t>> RelayPacketConn::WriteTo(std::span<const uint8_t> b,
                                              const net::NetAddr& addr) {
  if (b.size() > 0xffff) co_return Fail(Errorf("gost relay udp packet too large: %d", b.size()));
  const std::string bound = netip::UDPAddrFrom(raddr_)->String();
  if (raddr_.IsValid()) {
    if (auto given = addr.String(); !given.empty() && given != bound) {
      co_return Fail(Errorf("gost relay udp association is bound to %s, got %s", bound, given));
    }
  }
  auto guard = co_await wmu_.Lock();
  if (!guard) co_return Fail(guard.error());
  std::vector<uint8_t> len;
  bytes::AppendBE16(len, b.size());
  if (auto s = co_await WriteAll(*conn_, len); !s) co_return Fail(s.error());
  if (auto s = co_await WriteAll(*conn_, b); !s) co_return Fail(s.error());
  co_return b.size();
}

std::shared_ptr<RelayDialer> NewRelayDialer(net::DialerPtr base, RelayOption option,
                                            TLSLayer tls) {
  return std::make_shared<RelayDialer>(std::move(base), std::move(option), std::move(tls));
}

std::string RelayDialer::ServerName(std::string_view address) const {
  if (!option_.sni.empty()) return option_.sni;
  if (!option_.server.empty()) return option_.server;
  auto hp = netip::SplitHostPort(address);
  if (!hp) return std::string(address);
  return hp->host;
}

Task<Result<net::ConnPtr>> RelayDialer::DialRelayServer(const context::Context& ctx,
                                                        std::string_view) {
  if (option_.server.empty() || option_.port <= 0 || option_.port > 65535) {
    co_return Fail(Error::New("gost relay server and port are required"));
  }
  const std::string addr = RelayAddress(option_);
  auto dest = netip::Destination::FromHost(option_.server, static_cast<uint16_t>(option_.port));
  auto c = co_await base_->DialContext(ctx, "tcp", dest);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = std::move(*c);
  if (option_.tls) {
    if (!tls_) {
      (void)conn->Close();
      co_return Fail(Error::New("gost relay: no TLS layer"));
    }
    auto t = co_await tls_(ctx, conn, ServerName(addr));
    if (!t) {
      (void)conn->Close();
      co_return Fail(t.error());
    }
    conn = std::move(*t);
  }
  if (option_.mux) {
    auto m = co_await NewMuxConn(conn, ctx.Clock());
    if (!m) co_return Fail(m.error());
    conn = std::move(*m);
  }
  co_return conn;
}

Task<Result<net::ConnPtr>> RelayDialer::DialContext(const context::Context& ctx,
                                                    const std::string& network,
                                                    const netip::Destination& dest) {
  if (!network.starts_with("tcp")) {
    co_return Fail(Errorf("gost relay only supports tcp dial, got %s", network));
  }
  const std::string target = dest.String();
  auto c = co_await DialRelayServer(ctx, target);
  if (!c) co_return Fail(c.error());
  // (Temporaries stay out of co_await expressions: some compilers destroy them twice.)
  const std::string sent = option_.forward ? std::string() : target;
  Status s = co_await WriteRelayRequest(**c, kCmdConnect, sent, kNetworkTCP, option_.username,
                                        option_.password);
  if (s) s = co_await ReadRelayConnectResponse(**c);
  if (!s) {
    (void)(*c)->Close();
    co_return Fail(s.error());
  }
  co_return std::move(*c);
}

Task<Result<net::PacketConnPtr>> RelayDialer::ListenPacket(const context::Context& ctx,
                                                           const std::string& network,
                                                           const std::string&,
                                                           const netip::AddrPort& raddr) {
  if (!network.starts_with("udp")) {
    co_return Fail(Errorf("gost relay only supports udp packet dial, got %s", network));
  }
  if (!raddr.IsValid()) co_return Fail(Error::New("gost relay udp target address is required"));
  const std::string target = raddr.String();
  auto c = co_await DialRelayServer(ctx, target);
  if (!c) co_return Fail(c.error());
  // (Temporaries stay out of co_await expressions: some compilers destroy them twice.)
  const std::string sent = option_.forward ? std::string() : target;
  Status s = co_await WriteRelayRequest(**c, kCmdConnectUDP, sent, kNetworkUDP, option_.username,
                                        option_.password);
  if (s) s = co_await ReadRelayConnectResponse(**c);
  if (!s) {
    (void)(*c)->Close();
    co_return Fail(s.error());
  }
  co_return net::PacketConnPtr(std::make_shared<RelayPacketConn>(std::move(*c), raddr));
}

}  // namespace orvane::transport::gost
