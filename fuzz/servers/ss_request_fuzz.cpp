// The first bytes a Shadowsocks client sends (salt, sealed chunks, target address) are read before
// anything is known about the client. The input is the client's plaintext; with bit 0 of the mode
// byte it is sealed by a real client of aes-128-gcm, so the server's address parser sees it after
// decryption; without, it goes raw to an aes-128-gcm server (salt and chunk parsing) or, with bit
// 1, to a "none" server (the address parser directly). With bit 2 the server is a 2022 one
// (2022-blake3-aes-128-gcm): sealed by a real 2022 client (bit 0; the input's first byte is the
// target's length, then the target in SOCKS form, then the payload) or raw; with bit 3 the input
// is also opened as a 2022 datagram, as the 2022 UDP server does. Checks: the connection ends (no
// hang, no crash) and at most one stream reaches the tunnel.
#include <cstdint>
#include <vector>

#include "common/net/pipe.h"
#include "constant/inbound_type.h"
#include "fuzz/servers/fuzz_server.h"
#include "listener/shadowsocks/server.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

using namespace orvane;
using net::Task;

namespace {

namespace ss2022 = transport::shadowsocks::ss2022;

const ss2022::ServicePtr& Service2022() {
  static const ss2022::ServicePtr s =
      *ss2022::Service::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", clock::System());
  return s;
}

int Run2022(const uint8_t* data, size_t size) {
  const bool seal = data[0] & 1;
  std::vector<uint8_t> in(data + 1, data + size);
  if (data[0] & 8) {
    std::vector<uint8_t> pkt = in;
    auto from = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:5000"));
    auto r = Service2022()->OpenPacket(pkt, from);
    if (r && r->payload_offset + r->payload_size > pkt.size()) std::abort();
  }
  std::vector<uint8_t> target, wire = in;
  if (seal) {
    if (in.empty()) return 0;
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    target.assign(in.begin() + 1, in.begin() + 1 + static_cast<long>(n));
    wire.assign(in.begin() + 1 + static_cast<long>(n), in.end());
    if (wire.empty()) wire.push_back(0);
  }
  fuzzing::FuzzIo io;
  auto tunnel = std::make_shared<listener::testing::RecordingTunnel>();
  auto h = *listener::bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kShadowsocks});
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 4096);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    net::ConnPtr w = seal ? Service2022()->method()->ClientConn(a, target) : a;
    (void)co_await w->Write(wire);
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    co_await listener::shadowsocks::HandleConn2022(b, Service2022(), "", h, {}, clock::System(),
                                                   std::chrono::seconds(5));
    ended = true;
  });
  io.run();
  if (!ended || tunnel->Count() > 1) std::abort();
  return 0;
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 4) return Run2022(data, size);
  const bool seal = data[0] & 1;
  const bool none = !seal && (data[0] & 2);
  std::vector<uint8_t> wire(data + 1, data + size);
  fuzzing::FuzzIo io;
  auto cipher = none ? transport::shadowsocks::core::CipherPtr(
                           std::make_shared<transport::shadowsocks::core::DummyCipher>())
                     : *transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "fuzz");
  auto tunnel = std::make_shared<listener::testing::RecordingTunnel>();
  auto h = *listener::bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kShadowsocks});
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 4096);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    net::ConnPtr w = seal ? cipher->StreamConn(a) : a;
    if (!wire.empty()) (void)co_await w->Write(wire);
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    co_await listener::shadowsocks::HandleConn(b, cipher, "", h, {}, clock::System(),
                                               std::chrono::seconds(5));
    ended = true;
  });
  io.run();
  if (!ended || tunnel->Count() > 1) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
