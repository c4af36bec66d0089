/*
 * Turns an accepted stream or packet into the metadata record that describes it, tests client
 * addresses against the configured prefix lists, and opens the listening sockets. Each record
 * builder reads the target first, then fills source and inbound addresses from the connection or
 * packet, and applies the caller's additions last so that they win. The address tests take a
 * snapshot of a list from Settings, so a list can be replaced while connections arrive. Opening a
 * socket goes through PreResolve, then BindAddr, and then the TCP or UDP listener; the coroutine
 * forms only supply the current executor.
 */
#include "adapter/inbound/inbound.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/netip/hostport.h"
#include "component/dialer/dialer.h"
#include "constant/inbound_type.h"

namespace orvane::adapter::inbound {

using constant::Metadata;
using constant::MetadataPtr;
namespace {

// Fills the destination from a well-formed SOCKS address; a malformed one sets nothing.
void ParseSocksAddr(Metadata& m, const netip::SocksAddr& target) {
  auto d = target.Dest();
  if (!d) return;
  // A fully qualified name loses its trailing dots, so "example.com." is recorded as "example.com"
  // and compares equal to the usual spelling.
  if (d->IsFqdn()) {
    while (!d->fqdn.empty() && d->fqdn.back() == '.') d->fqdn.pop_back();
    m.host = std::move(d->fqdn);
  } else {
    m.dst_ip = d->addr.Unmap();
  }
  m.dst_port = d->port;
}

// The IP and port an address holds, read as a destination; nullopt when it cannot be read.
std::optional<Metadata> ReadAddr(const netip::NetAddrPtr& addr) {
  // SetRemoteAddr writes destination fields, so the work is done on a scratch record. Callers
  // therefore find a source or inbound address in dst_ip and dst_port, and a failed read leaves
  // their own record untouched.
  Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return std::nullopt;
  return scratch;
}

bool Contains(const Settings::Prefixes& list, netip::Addr ip) {
  if (list.empty() || !ip.IsValid()) return false;
  ip = ip.Unmap().WithZone("");
  for (const auto& p : list) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

Addition WithInName(std::string name) {
  // The text is copied into the record, not moved, because one addition may be applied to many
  // connections.
  return [n = std::move(name)](Metadata& m) { m.in_name = n; };
}
Addition WithInUser(std::string user) {
  return [u = std::move(user)](Metadata& m) { m.in_user = u; };
}
Addition WithSpecialRules(std::string rules) {
  return [r = std::move(rules)](Metadata& m) { m.special_rules = r; };
}
Addition WithSpecialProxy(std::string proxy) {
  return [p = std::move(proxy)](Metadata& m) { m.special_proxy = p; };
}
Addition WithSrcAddr(netip::NetAddrPtr addr) {
  return [a = std::move(addr)](Metadata& m) {
    // An unreadable address leaves the fields as they were, so an earlier value survives.
    if (auto s = ReadAddr(a)) {
      m.src_ip = s->dst_ip;
      m.src_port = s->dst_port;
    }
  };
}
Addition WithInAddr(netip::NetAddrPtr addr) {
  return [a = std::move(addr)](Metadata& m) {
    if (auto s = ReadAddr(a)) {
      m.in_ip = s->dst_ip;
      m.in_port = s->dst_port;
    }
  };
}
Addition Placeholder() {
  return [](Metadata&) {};
}

void ApplyAdditions(Metadata& m, const Additions& additions) {
  for (const auto& a : additions) {
    // An empty slot is skipped; calling an empty std::function would throw.
    if (a) a(m);
  }
}

MetadataPtr NewSocket(const netip::SocksAddr& target, const net::Conn& conn, constant::Type type,
                      const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(*m, target);
  m->net_work = constant::NetWork::kTCP;
  m->type = type;
  WithSrcAddr(conn.RemoteAddr())(*m);
  WithInAddr(conn.LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

MetadataPtr NewHTTP(const netip::SocksAddr& target, const net::Conn& client,
                    const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(*m, target);
  m->net_work = constant::NetWork::kTCP;
  m->type = constant::Type::kHTTP;
  // The raw addresses keep the connection's own endpoints. An addition such as WithSrcAddr changes
  // only the parsed source fields, not these.
  m->raw_src_addr = client.RemoteAddr();
  m->raw_dst_addr = client.LocalAddr();
  WithSrcAddr(client.RemoteAddr())(*m);
  WithInAddr(client.LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

MetadataPtr NewHTTPS(std::string_view target, const net::Conn& conn, const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  std::string host(target), port = "80";
  // Splitting fails when there is no port, so "example.com" keeps the default and becomes
  // "example.com:80", while "[2001:db8::1]:443" gives 2001:db8::1 and 443.
  if (auto hp = netip::SplitHostPort(target)) {
    host = hp->host;
    port = hp->port.empty() ? "80" : hp->port;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The brackets come off a bare "[2001:db8::1]" because JoinHostPort adds them again for an
    // IPv6 host.
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  (void)m->SetRemoteAddress(netip::JoinHostPort(host, port));
  m->net_work = constant::NetWork::kTCP;
  m->type = constant::Type::kHTTPS;
  m->raw_src_addr = conn.RemoteAddr();
  m->raw_dst_addr = conn.LocalAddr();
  WithSrcAddr(conn.RemoteAddr())(*m);
  WithInAddr(conn.LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

MetadataPtr NewPacket(const netip::SocksAddr& target, const constant::UDPPacket& packet,
                      constant::Type type, const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(*m, target);
  m->net_work = constant::NetWork::kUDP;
  m->type = type;
  // For a packet, LocalAddr is the client's side and is recorded as the source.
  m->raw_src_addr = packet.LocalAddr();
  // Built from the target parsed above, so it must come after ParseSocksAddr.
  m->raw_dst_addr = m->UDPAddr();
  WithSrcAddr(packet.LocalAddr())(*m);
  if (auto in = packet.InAddr()) WithInAddr(in)(*m);
  ApplyAdditions(*m, additions);
  return m;
}

bool Settings::IsRemoteAddrDisAllowed(const netip::NetAddrPtr& addr) const {
  auto s = ReadAddr(addr);
  if (!s) return false;
  auto ip = s->dst_ip.Unmap();
  if (!ip.IsValid()) return false;
  if (!Contains(*Get(lan_allowed_), ip)) return false;
  return !Contains(*Get(lan_disallowed_), ip);
}

bool Settings::SkipAuthRemoteAddr(const netip::NetAddrPtr& addr) const {
  auto s = ReadAddr(addr);
  // An address that cannot be read gets no exemption from authentication.
  if (!s) return false;
  return Contains(*Get(skip_auth_), s->dst_ip.Unmap());
}

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  static constexpr std::string_view kNets[] = {"ip",   "ip4", "ip6",  "tcp", "tcp4",
                                               "tcp6", "udp", "udp4", "udp6"};
  if (std::find(std::begin(kNets), std::end(kNets), network) == std::end(kNets)) {
    return std::string(address);
  }
  auto hp = netip::SplitHostPort(address);
  if (!hp || hp->host.empty()) return std::string(address);
  if (hp->host == "localhost") {
    if (network == "ip6" || network == "tcp6" || network == "udp6") return "[::1]:" + hp->port;
    return "127.0.0.1:" + hp->port;
  }
  if (!netip::ParseAddr(hp->host)) {
    return Fail(gofmt::Sprintf("invalid network address: %s", std::string(address)));
  }
  return std::string(address);
}

namespace {

// The socket address to bind for a resolved "host:port" text; an empty host means every
// interface (dual-stack unless the network names IPv4).
Result<netip::AddrPort> BindAddr(std::string_view network, std::string_view address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  unsigned port = 0;
  // An empty port stays 0, which lets the system choose one.
  if (!hp->port.empty()) {
    for (char ch : hp->port) {
      if (ch < '0' || ch > '9') return Fail("invalid port " + hp->port);
      port = port * 10 + static_cast<unsigned>(ch - '0');
      // Checked after every digit, so a long number cannot overflow: "99999999999" is refused at
      // 99999.
      if (port > 65535) return Fail("invalid port " + hp->port);
    }
  }
  netip::Addr ip;
  if (hp->host.empty()) {
    ip = network.ends_with('4') ? netip::IPv4Unspecified() : netip::IPv6Unspecified();
  } else {
    auto a = netip::ParseAddr(hp->host);
    if (!a) return Fail(a.error());
    ip = *a;
  }
  return netip::AddrPort(ip, static_cast<uint16_t>(port));
}

}  // namespace

Result<net::ListenerPtr> ListenConfig::ListenOn(const net::Executor& ex, std::string_view network,
                                                std::string_view address,
                                                std::vector<net::Executor> share_with) const {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  auto ap = BindAddr(network, *resolved);
  if (!ap) return Fail(ap.error());
  // This platform's sockets take no routing mark: one in force is warned of, and never fails the
  // listen.
  if (route_mark_ != 0) component::dialer::WarnRoutingMark();
  net::ListenOptions opts;
  // Fast open is requested for TCP networks only. Without settings, both flags are false and
  // keep-alive keeps the option defaults.
  opts.fast_open =
      settings_ && settings_->Tfo() && (network == "tcp" || network == "tcp4" || network == "tcp6");
  opts.mptcp = settings_ && settings_->MPTCP();
  // The source is asked now, so a later change reaches only sockets opened after it.
  if (auto ka = settings_ ? settings_->KeepAliveSettings() : std::nullopt) {
    opts.keep_alive = !ka->disable;
    opts.keep_alive_idle = ka->idle;
    opts.keep_alive_interval = ka->interval;
  }
  opts.share_with = std::move(share_with);
  auto l = net::TCPListener::Listen(ex, *ap, clock_, opts);
  if (!l) return Fail(l.error());
  return net::ListenerPtr(std::move(*l));
}

Result<net::PacketConnPtr> ListenConfig::ListenPacketOn(const net::Executor& ex,
                                                        std::string_view network,
                                                        std::string_view address) const {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  auto ap = BindAddr(network, *resolved);
  if (!ap) return Fail(ap.error());
  if (route_mark_ != 0) component::dialer::WarnRoutingMark();
  auto c = net::UDPConn::Listen(ex, *ap, clock_);
  if (!c) return Fail(c.error());
  return net::PacketConnPtr(*c);
}

net::Task<Result<net::ListenerPtr>> ListenConfig::Listen(const context::Context&,
                                                         const std::string& network,
                                                         const std::string& address) {
  // The context is not used, because opening a socket here does not suspend.
  co_return ListenOn(co_await net::asio::this_coro::executor, network, address);
}

net::Task<Result<net::PacketConnPtr>> ListenConfig::ListenPacket(const context::Context&,
                                                                 const std::string& network,
                                                                 const std::string& address) {
  co_return ListenPacketOn(co_await net::asio::this_coro::executor, network, address);
}

}  // namespace orvane::adapter::inbound
