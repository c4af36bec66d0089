// Datagrams on the socks and mixed ports come from any client that knows the port: the SOCKS5
// UDP header is read from them, the connection record is made from the target address, and a
// reply is framed with the same header. Reading must refuse or accept without reaching past the
// datagram; an accepted datagram must frame back to exactly its own bytes, and its record must
// carry the address and port the header names.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "adapter/inbound/inbound.h"
#include "constant/inbound_type.h"
#include "transport/socks5/socks5.h"

using namespace orvane;
namespace socks5 = transport::socks5;

namespace {

class Datagram final : public constant::UDPPacket {
 public:
  explicit Datagram(std::span<const uint8_t> d) : d_(d) {}
  std::span<const uint8_t> Data() const override { return d_; }
  void Drop() override { d_ = {}; }
  net::NetAddrPtr LocalAddr() const override {
    return netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:40000"));
  }
  net::NetAddrPtr InAddr() const override {
    return netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:7891"));
  }
  constant::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr&) override {
    co_return b.size();
  }

 private:
  std::span<const uint8_t> d_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto dec = socks5::DecodeUDPPacket(in);
  if (!dec) return 0;
  // The payload is the datagram's own tail.
  if (dec->payload.data() < data || dec->payload.data() + dec->payload.size() != data + size) {
    std::abort();
  }
  if (dec->addr.Empty() || 3 + dec->addr.Size() + dec->payload.size() != size) std::abort();
  auto enc = socks5::EncodeUDPPacket(dec->addr, dec->payload);
  if (!enc || !std::equal(enc->begin(), enc->end(), data, data + size) || enc->size() != size) {
    std::abort();
  }

  Datagram packet(dec->payload);
  adapter::inbound::Additions adds;
  adds.push_back(adapter::inbound::WithInName("fuzz"));
  auto m = adapter::inbound::NewPacket(dec->addr, packet, constant::Type::kSocks5, adds);
  if (!m) std::abort();
  const auto b = dec->addr.Bytes();
  const uint16_t port = static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]);
  if (m->dst_port != port) std::abort();
  switch (dec->addr.Type()) {
    case netip::kSocksAtypIPv4:
    case netip::kSocksAtypIPv6: {
      auto ap = dec->addr.UDPAddr();
      if (!ap || !m->dst_ip.IsValid() || !m->host.empty()) std::abort();
      if (ap->addr().Unmap() != m->dst_ip || ap->port() != port) std::abort();
      break;
    }
    case netip::kSocksAtypDomainName:
      if (m->dst_ip.IsValid() || m->host.size() > b[1]) std::abort();
      if (dec->addr.UDPAddr()) std::abort();
      break;
    default:
      std::abort();
  }
  // The texts made for logs and rules read whatever the name holds.
  (void)dec->addr.String();
  (void)m->RemoteAddress();
  (void)m->SourceDetail();
  // A reply to this target frames the same address again.
  if (auto na = dec->addr.UDPNetAddr()) {
    // (a mapped IPv4 address is framed as IPv4)
    auto back = netip::SocksAddr::FromNetAddr(na).UDPAddr();
    auto want = dec->addr.UDPAddr();
    if (!back || back->addr().Unmap() != want->addr().Unmap() || back->port() != want->port()) {
      std::abort();
    }
  }
  return 0;
}
