#include "component/dhcp/dhcp.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/udp.h"
#include "common/netip/netaddr.h"

namespace orvane::component::dhcp {

namespace asio = boost::asio;

const Error& ErrNotResponding() {
  static const Error e = Error::New("DHCP not responding");
  return e;
}
const Error& ErrNoDNSOption() {
  static const Error e = Error::New("DNS option not found");
  return e;
}

namespace {

constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr size_t kFixed = 236;

}  // namespace

std::vector<uint8_t> BuildDiscover(std::span<const uint8_t, 6> hwaddr, uint32_t xid) {
  std::vector<uint8_t> m(kFixed, 0);
  m[0] = 1;  // BOOTREQUEST
  m[1] = 1;  // Ethernet
  m[2] = 6;
  m[4] = xid >> 24;
  m[5] = xid >> 16;
  m[6] = xid >> 8;
  m[7] = xid;
  m[10] = 0x80;  // broadcast: the offer comes back to 255.255.255.255
  std::memcpy(&m[28], hwaddr.data(), 6);
  m.insert(m.end(), std::begin(kCookie), std::end(kCookie));
  const uint8_t options[] = {53, 1, 1,   // DHCPDISCOVER
                             55, 1, 6,   // ask for the domain name servers
                             255};
  m.insert(m.end(), std::begin(options), std::end(options));
  return m;
}

std::optional<std::vector<netip::Addr>> ParseOffer(std::span<const uint8_t> d, uint32_t xid) {
  if (d.size() < kFixed + 4 || d[0] != 2) return std::nullopt;
  uint32_t id = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
  if (id != xid || std::memcmp(&d[kFixed], kCookie, 4) != 0) return std::nullopt;
  std::optional<uint8_t> type;
  std::vector<netip::Addr> servers;
  size_t i = kFixed + 4;
  while (i < d.size()) {
    uint8_t code = d[i++];
    if (code == 0) continue;
    if (code == 255) break;
    if (i >= d.size()) return std::nullopt;
    size_t len = d[i++];
    if (i + len > d.size()) return std::nullopt;
    if (code == 53 && len == 1) type = d[i];
    if (code == 6) {
      for (size_t k = 0; k + 4 <= len; k += 4) {
        servers.push_back(netip::AddrFrom4({d[i + k], d[i + k + 1], d[i + k + 2], d[i + k + 3]}));
      }
    }
    i += len;
  }
  if (type != 2) return std::nullopt;
  return servers;
}

Result<netip::Prefix> InterfaceIPv4(const std::string& ifname) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::New("interface not found"));
  std::optional<netip::Prefix> found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || ifname != a->ifa_name) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    auto* mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    int bits = mask ? __builtin_popcount(mask->sin_addr.s_addr) : 32;
    found = netip::PrefixFrom(netip::AddrFrom4(b), bits);
    break;
  }
  freeifaddrs(list);
  if (!found) return Fail(Error::New("interface not found"));
  return *found;
}

namespace {

Result<std::array<uint8_t, 6>> HardwareAddr(const std::string& ifname) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Fail(Error::New("interface not found"));
  ifreq req{};
  std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFHWADDR, &req);
  ::close(fd);
  if (rc != 0) return Fail(Error::New("interface not found"));
  std::array<uint8_t, 6> mac;
  std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, 6);
  return mac;
}

asio::awaitable<Result<std::vector<netip::Addr>>> ReceiveOffer(net::PacketConnPtr pc,
                                                              uint32_t xid) {
  std::vector<uint8_t> buf(576);
  for (;;) {
    auto got = co_await pc->ReadFrom(buf);
    if (!got) co_return Fail(got.error());
    auto servers = ParseOffer(std::span(buf).first(got->n), xid);
    if (!servers) continue;
    if (servers->empty()) co_return Fail(ErrNoDNSOption());
    co_return *servers;
  }
}

}  // namespace

Result<net::PacketConnPtr> ListenDHCPClient(const asio::any_io_executor& ex,
                                            const std::string& ifname, clock::ClockPtr clock) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return Fail(Error::FromCode(ec, "listen dhcp: " + ec.message()));
  if (setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                 static_cast<socklen_t>(ifname.size())) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::system_category()),
                                "listen dhcp: bind to device " + ifname));
  }
  s.bind({asio::ip::address_v4::any(), 68}, ec);
  if (ec) return Fail(Error::FromCode(ec, "listen dhcp: " + ec.message()));
  return net::PacketConnPtr(net::UDPConn::New(std::move(s), std::move(clock)));
}

asio::awaitable<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(const context::Context& ctx,
                                                                     const std::string& ifname) {
  auto ex = co_await asio::this_coro::executor;
  auto pc = ListenDHCPClient(ex, ifname, ctx.Clock());
  if (!pc) co_return Fail(pc.error());
  auto mac = HardwareAddr(ifname);
  if (!mac) {
    (*pc)->Close();
    co_return Fail(mac.error());
  }
  std::random_device rd;
  uint32_t xid = (uint32_t(rd()) << 16) ^ rd();
  auto discover = BuildDiscover(*mac, xid);
  auto to = netip::UDPAddrFrom(netip::AddrPort(netip::MustParseAddr("255.255.255.255"), 67));
  auto w = co_await (*pc)->WriteTo(discover, *to);
  if (!w) {
    (*pc)->Close();
    co_return Fail(w.error());
  }
  auto r = co_await context::Run<std::vector<netip::Addr>>(ctx, ReceiveOffer(*pc, xid));
  (*pc)->Close();
  if (!r && ctx.Err()) co_return Fail(ErrNotResponding());
  co_return r;
}

}  // namespace orvane::component::dhcp
