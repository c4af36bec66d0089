#include "component/process/process.h"

#include <cstring>

#include "common/strings/strings.h"

namespace orvane::component::process {

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  std::string t(text);
  t = strings::ToLower(t);
  if (t == "strict") return FindProcessMode::kStrict;
  if (t == "always") return FindProcessMode::kAlways;
  if (t == "off") return FindProcessMode::kOff;
  return Fail("invalid find process mode");
}

std::string_view String(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::kAlways:
      return "always";
    case FindProcessMode::kOff:
      return "off";
    default:
      return "strict";
  }
}

const Error& ErrInvalidNetwork() { return velora::platform::ErrInvalidNetwork(); }
const Error& ErrNotFound() { return velora::platform::ErrProcessNotFound(); }

Searcher NewSearcher(bool ipv4, bool tcp) {
  if (ipv4) return tcp ? Searcher{24, 8, 4, 4, 20, 0} : Searcher{12, 4, 0, 4, 8, -1};
  return tcp ? Searcher{56, 20, 0, 16, 52, 48} : Searcher{28, 20, 0, 16, 24, -1};
}

namespace {

uint32_t ReadNativeUint32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint32_t kTcpStateEstablished = 5;

}  // namespace

Result<uint32_t> SearchTable(const Searcher& s, std::span<const uint8_t> table,
                             const netip::Addr& ip, uint16_t port) {
  if (table.size() < 4) return Fail(ErrNotFound());
  const uint64_t count = ReadNativeUint32(table.data());
  const uint64_t fits = (table.size() - 4) / static_cast<size_t>(s.item_size);
  const uint64_t rows = std::min(count, fits);
  for (uint64_t i = 0; i < rows; ++i) {
    const uint8_t* row = table.data() + 4 + i * static_cast<size_t>(s.item_size);
    if (s.tcp_state >= 0 && ReadNativeUint32(row + s.tcp_state) != kTcpStateEstablished) continue;
    const uint16_t row_port = static_cast<uint16_t>((row[s.port] << 8) | row[s.port + 1]);
    if (row_port != port) continue;
    netip::Addr addr;
    if (s.ip_size == 4) {
      addr = netip::AddrFrom4({row[s.ip], row[s.ip + 1], row[s.ip + 2], row[s.ip + 3]});
    } else {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), row + s.ip, 16);
      addr = netip::AddrFrom16(b).Unmap();
    }
    const bool udp = s.tcp_state < 0;
    if (addr == ip || (udp && addr.IsUnspecified())) return ReadNativeUint32(row + s.pid);
  }
  return Fail(ErrNotFound());
}

bool UseIPv4Table(const netip::Addr& ip) { return !ip.IsValid() || ip.Is4(); }

std::string_view SpecialProcessPath(uint32_t pid) {
  if (pid == 0) return ":System Idle Process";
  if (pid == 4) return ":System";
  return {};
}

Result<Owner> Finder::FindProcessName(std::string_view network, const netip::Addr& src_ip,
                                      uint16_t src_port, const netip::AddrPort& remote) const {
  if (network != "tcp" && network != "udp") return Fail(ErrInvalidNetwork());
  auto r = finder_->FindProcessName(network, src_ip, src_port, remote);
  if (!r) return Fail(r.error());
  return Owner{r->uid, std::move(r->path)};
}

Status Finder::Fill(constant::Metadata& m) const {
  std::string_view network = m.net_work == constant::NetWork::kTCP   ? "tcp"
                             : m.net_work == constant::NetWork::kUDP ? "udp"
                                                                     : "all";
  netip::AddrPort remote;
  if (m.in_ip.IsValid() && m.in_port != 0) remote = netip::AddrPort(m.in_ip, m.in_port);
  auto r = FindProcessName(network, m.src_ip, m.src_port, remote);
  if (!r) return Fail(r.error());
  m.uid = r->uid;
  m.process_path = r->path;
  size_t slash = r->path.find_last_of("/\\");
  m.process = slash == std::string::npos ? r->path : r->path.substr(slash + 1);
  return Ok();
}

Result<std::string> Finder::FindPackageName(const constant::Metadata&) const {
  return Fail("not support on this platform");
}

}  // namespace orvane::component::process
