// IP packets from a TUN adapter or a VPN peer: the IPv4, IPv6, TCP, UDP and ICMP parsers, then the
// same packets fed in order to a promiscuous stack (connections, flows and echo requests it opens
// and answers). The input is a list of packets, each behind a 2-byte big-endian length whose top
// bit marks a packet whose transport checksum is taken as correct (an offloading adapter's), so
// that arbitrary segments reach the TCP machine.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <span>

#include "component/ipstack/packet.h"
#include "component/ipstack/stack.h"

namespace ipstack = orvane::component::ipstack;

namespace {

class Sink final : public ipstack::Handler {
 public:
  void HandleTCP(orvane::net::ConnPtr c, ipstack::AddrPort, ipstack::AddrPort) override {
    conns.push_back(std::move(c));
  }
  void HandleUDP(orvane::net::PacketConnPtr pc, ipstack::AddrPort, ipstack::AddrPort) override {
    flows.push_back(std::move(pc));
  }
  ipstack::PingAction HandlePing(const ipstack::Addr&, const ipstack::Addr&) override {
    return ipstack::PingAction::kReply;
  }
  std::vector<orvane::net::ConnPtr> conns;
  std::vector<orvane::net::PacketConnPtr> flows;
};

void Parse(std::span<const uint8_t> p) {
  auto ip = ipstack::ParseIP(p);
  if (!ip) return;
  (void)ipstack::ParseTCP(ip->payload, ip->src, ip->dst);
  (void)ipstack::ParseUDP(ip->payload, ip->src, ip->dst);
  (void)ipstack::ParseICMP(ip->payload, ip->version, ip->src, ip->dst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  boost::asio::io_context io;
  auto sink = std::make_shared<Sink>();
  auto st = ipstack::Stack::New(io.get_executor(),
                                {.mtu = 1500, .promiscuous = true, .clock = orvane::clock::System()},
                                sink);
  if (!st) return 0;
  size_t out = 0;
  (*st)->SetOutput([&](std::span<const uint8_t> p) {
    out += p.size();
    Parse(p);  // what the stack sends must parse back
  });
  while (in.size() >= 2) {
    const bool trusted = in[0] & 0x80;
    size_t n = size_t(in[0] & 0x7f) << 8 | in[1];
    in = in.subspan(2);
    n = std::min(n, in.size());
    auto p = in.subspan(0, n);
    in = in.subspan(n);
    Parse(p);
    (*st)->Input(p, trusted);
    io.restart();
    io.poll();
  }
  for (auto& c : sink->conns) (void)c->Close();
  (void)(*st)->Close();
  io.restart();
  io.poll();
  return 0;
}
