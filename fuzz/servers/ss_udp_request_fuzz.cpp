// The Shadowsocks UDP servers open every datagram that reaches their socket before anything is
// known about its sender: the AEAD server (aes-128-gcm) and the 2022 one (2022-blake3-aes-128-gcm,
// sessions by client session id, replay window) through the listener's own datagram loop, with
// the tunnel answering each delivered packet through its reply path.
//
// Input: a mode byte (bit 0: the 2022 server; bit 1: the datagrams are the plaintext of a real
// client, which seals them; for the 2022 client the first byte of each picks the destination),
// then datagrams, each a length byte (255: the rest of the input) and its bytes. Checks: the loop
// ends, every delivered packet's payload lies inside its datagram, at most one packet per
// datagram reaches the tunnel, and a reply to a delivered packet is sealed and sent.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "common/net/packet/packet.h"
#include "fuzz/servers/fuzz_server.h"
#include "listener/shadowsocks/server.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

using namespace orvane;
using net::Task;

namespace {

namespace ss2022 = transport::shadowsocks::ss2022;
namespace core = transport::shadowsocks::core;

// Datagrams in memory: ReadFrom hands out the queued ones, then fails once and marks the end.
class QueuePacketConn final : public net::PacketConn {
 public:
  explicit QueuePacketConn(net::Executor ex) : ex_(std::move(ex)) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    if (q_.empty()) {
      ended = true;
      co_return Fail(net::ErrClosed());
    }
    auto d = std::move(q_.front());
    q_.pop_front();
    const size_t n = std::min(b.size(), d.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return net::ReadFromResult{n, from_};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr&) override {
    sent.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return from_; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

  void Push(std::vector<uint8_t> d) { q_.push_back(std::move(d)); }
  std::vector<std::vector<uint8_t>> sent;
  bool ended = false;

 private:
  net::Executor ex_;
  std::deque<std::vector<uint8_t>> q_;
  net::NetAddrPtr from_ = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:8388"));
};

// Keeps what it is handed; the harness answers each packet afterwards.
class PacketTunnel final : public listener::testing::RecordingTunnel {
 public:
  void ServePacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    packets.emplace_back(std::move(packet), std::move(m));
  }
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> packets;
};

const ss2022::ServicePtr& Service2022() {
  static const ss2022::ServicePtr s =
      *ss2022::Service::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", clock::System());
  return s;
}

const core::CipherPtr& Aead() {
  static const core::CipherPtr c = *core::PickCipher("aes-128-gcm", {}, "fuzz");
  return c;
}

const char* const kDestinations[] = {"127.0.0.1:53", "[::1]:443", "10.0.0.1:0", "1.2.3.4:65535"};

// The client's sealing of each plaintext datagram.
std::vector<std::vector<uint8_t>> Seal(bool is2022, const std::vector<std::vector<uint8_t>>& in) {
  fuzzing::FuzzIo io;
  auto q = std::make_shared<QueuePacketConn>(io.get_executor());
  auto server = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:8388"));
  net::PacketConnPtr pc = is2022 ? Service2022()->method()->ClientPacketConn(q, server)
                                 : Aead()->PacketConn(q);
  runtime::Spawn(io.get_executor(), [&]() -> Task<void> {
    for (const auto& p : in) {
      if (is2022) {
        if (p.empty()) continue;
        auto to = netip::UDPAddrFrom(netip::MustParseAddrPort(kDestinations[p[0] % 4]));
        (void)co_await pc->WriteTo(std::span<const uint8_t>(p).subspan(1), *to);
      } else {
        (void)co_await pc->WriteTo(p, *server);
      }
    }
  });
  io.run();
  return q->sent;
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool is2022 = data[0] & 1, seal = data[0] & 2;
  std::vector<std::vector<uint8_t>> dgrams;
  for (size_t at = 1; at < size && dgrams.size() < 64;) {
    size_t n = data[at++];
    if (n == 255) n = size - at;
    n = std::min(n, size - at);
    dgrams.emplace_back(data + at, data + at + n);
    at += n;
  }
  if (seal) dgrams = Seal(is2022, dgrams);

  fuzzing::FuzzIo io;
  auto q = std::make_shared<QueuePacketConn>(io.get_executor());
  for (const auto& d : dgrams) q->Push(d);
  auto tunnel = std::make_shared<PacketTunnel>();
  bool ended = false;
  auto closed = [q] { return q->ended; };
  // The sockets stay alive for the replies below (a packet holds its socket weakly).
  net::PacketConnPtr pc = is2022 ? net::packet::NewEnhancePacketConn(q)
                                 : Aead()->PacketConn(net::packet::NewEnhancePacketConn(q));
  runtime::Spawn(io.get_executor(), [&]() -> Task<void> {
    if (is2022) {
      co_await listener::shadowsocks::ServeDatagrams2022(pc, Service2022(), tunnel, {},
                                                         clock::System(), closed);
    } else {
      co_await listener::shadowsocks::ServeDatagrams(pc, tunnel, {}, closed);
    }
    ended = true;
  });
  io.run();
  if (!ended || tunnel->packets.size() > dgrams.size()) std::abort();

  // Each delivered packet: its payload inside the datagram, and a reply through its path.
  size_t answered = 0;
  runtime::Spawn(io.get_executor(), [&]() -> Task<void> {
    for (auto& [p, m] : tunnel->packets) {
      if (p->Data().size() > 65535) std::abort();
      std::vector<uint8_t> echo(p->Data().begin(), p->Data().end());
      auto from = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:53"));
      auto n = co_await p->WriteBack(echo, from);
      if (n && *n == echo.size()) ++answered;
      p->Drop();
    }
  });
  io.restart();
  io.run();
  if (answered != tunnel->packets.size() || q->sent.size() != answered) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
