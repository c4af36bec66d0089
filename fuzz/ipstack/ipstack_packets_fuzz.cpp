// IP packets from a TUN adapter or a VPN peer: the IPv4, IPv6, TCP, UDP and ICMP parsers, then the
// same packets fed in order to a promiscuous stack (connections, flows and echo requests it opens
// and answers; every accepted connection echoes what it reads, so data goes both ways).
//
// The input is a list of records, each behind a 2-byte big-endian length whose top bit marks a
// packet whose transport checksum is taken as correct (an offloading adapter's), so that arbitrary
// segments reach the TCP machine. A record of length 0 moves the stack's clock instead (250 ms
// with the top bit, 16 s without), so that retransmission, probe and keep-alive timers run.
//
// The harness plays the peer's side of the handshake: it learns each connection's initial
// sequence number from the stack's own SYN-ACK, and the acknowledgement number of a trusted TCP
// segment for a connection it knows is read relative to it (1 acknowledges the SYN-ACK), so that
// handshakes complete and acknowledgements land inside the window.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"
#include "component/ipstack/packet.h"
#include "component/ipstack/stack.h"

namespace ipstack = orvane::component::ipstack;
using orvane::net::Task;

namespace {

class Sink final : public ipstack::Handler {
 public:
  explicit Sink(orvane::net::Executor ex) : ex_(std::move(ex)) {}
  void HandleTCP(orvane::net::ConnPtr c, ipstack::AddrPort, ipstack::AddrPort) override {
    conns.push_back(c);
    orvane::runtime::Spawn(ex_, Echo(c), "ipstack fuzz echo");
  }
  void HandleUDP(orvane::net::PacketConnPtr pc, ipstack::AddrPort, ipstack::AddrPort) override {
    flows.push_back(std::move(pc));
  }
  ipstack::PingAction HandlePing(const ipstack::Addr&, const ipstack::Addr&) override {
    return ipstack::PingAction::kReply;
  }
  static Task<void> Echo(orvane::net::ConnPtr c) {
    std::vector<uint8_t> b(3000);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r || *r == 0) break;
      if (!co_await c->Write(std::span<const uint8_t>(b.data(), *r))) break;
    }
  }
  std::vector<orvane::net::ConnPtr> conns;
  std::vector<orvane::net::PacketConnPtr> flows;

 private:
  orvane::net::Executor ex_;
};

// Addresses and ports of a segment, from the peer's side.
std::string FlowKey(const ipstack::Addr& src, uint16_t sport, const ipstack::Addr& dst,
                    uint16_t dport) {
  return src.String() + "/" + std::to_string(sport) + ">" + dst.String() + "/" +
         std::to_string(dport);
}

std::map<std::string, uint32_t>* g_iss;  // the stack's initial sequence numbers, this run

void Parse(std::span<const uint8_t> p, bool ours) {
  auto ip = ipstack::ParseIP(p);
  if (!ip) return;
  auto t = ipstack::ParseTCP(ip->payload, ip->src, ip->dst);
  if (t && ours && (t->flags & ipstack::kSYN) && (t->flags & ipstack::kACK)) {
    (*g_iss)[FlowKey(ip->dst, t->dport, ip->src, t->sport)] = t->seq;
  }
  (void)ipstack::ParseUDP(ip->payload, ip->src, ip->dst);
  (void)ipstack::ParseICMP(ip->payload, ip->version, ip->src, ip->dst);
}

// For a trusted TCP segment of a connection whose SYN-ACK was seen: the acknowledgement number
// becomes relative to the stack's initial sequence number.
void Relate(std::vector<uint8_t>& p) {
  auto ip = ipstack::ParseIP(p);
  if (!ip) return;
  auto t = ipstack::ParseTCP(ip->payload, ip->src, ip->dst, /*verify_checksum=*/false);
  if (!t) return;
  auto it = g_iss->find(FlowKey(ip->src, t->sport, ip->dst, t->dport));
  if (it == g_iss->end()) return;
  const size_t at = static_cast<size_t>(ip->payload.data() - p.data()) + 8;
  const uint32_t ack = it->second + t->ack;
  p[at] = static_cast<uint8_t>(ack >> 24);
  p[at + 1] = static_cast<uint8_t>(ack >> 16);
  p[at + 2] = static_cast<uint8_t>(ack >> 8);
  p[at + 3] = static_cast<uint8_t>(ack);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::map<std::string, uint32_t> iss;
  g_iss = &iss;
  boost::asio::io_context io;
  auto clk = std::make_shared<orvane::clock::ManualClock>();
  auto sink = std::make_shared<Sink>(io.get_executor());
  auto st = ipstack::Stack::New(io.get_executor(), {.mtu = 1500, .promiscuous = true, .clock = clk},
                                sink);
  if (!st) return 0;
  size_t out = 0;
  (*st)->SetOutput([&](std::span<const uint8_t> p) {
    out += p.size();
    Parse(p, true);  // what the stack sends must parse back
  });
  // Bounded: a timer that fires again and again at once shows as a timeout, not a hang.
  auto run = [&] {
    io.restart();
    for (int i = 0; i < 100000 && io.poll_one(); ++i) {
    }
    if (io.poll_one()) std::abort();  // still busy after that many turns: a spinning timer
  };
  std::vector<uint8_t> p;
  while (in.size() >= 2) {
    const bool trusted = in[0] & 0x80;
    size_t n = size_t(in[0] & 0x7f) << 8 | in[1];
    in = in.subspan(2);
    if (n == 0) {
      clk->Advance(trusted ? std::chrono::milliseconds(250) : std::chrono::seconds(16));
      run();
      continue;
    }
    n = std::min(n, in.size());
    p.assign(in.begin(), in.begin() + static_cast<long>(n));
    in = in.subspan(n);
    if (trusted) Relate(p);
    Parse(p, false);
    (*st)->Input(p, trusted);
    run();
  }
  for (auto& c : sink->conns) (void)c->Close();
  (void)(*st)->Close();
  run();
  g_iss = nullptr;
  return 0;
}
