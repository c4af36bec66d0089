// What a ShadowsocksR server sends back is decoded by the protocol plugins before anything about
// it is trusted: stream chunks (length fields, random-part lengths, MACs, chained hashes) and
// datagrams. Random bytes rarely pass a MAC, so besides raw bytes the input can describe chunks
// that the test server's encoder frames correctly and that the target then damages. Checks:
// decoding ends without a crash or a read outside the input; undamaged chunks come back exactly.
//
// Input: a protocol byte, a mode byte (bit 0: sealed, bit 1: datagram), a step-size byte, then
//  - raw: the server's bytes;
//  - sealed: a damage count n, n damages (offset 2 bytes big-endian, xor 1 byte), then chunks
//    (a length byte and the bytes).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/ssrserver/server.h"

using namespace orvane;
namespace proto = transport::ssr::protocol;
namespace ssrserver = transport::ssr::ssrserver;
namespace tools = transport::ssr::tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const auto names = proto::ProtocolNames();
  const std::string name(names[data[0] % names.size()]);
  const bool sealed = data[1] & 1, datagram = data[1] & 2;
  const size_t step = size_t(data[2]) + 1;
  std::span<const uint8_t> in(data + 3, size - 3);

  ssrserver::Config cfg;
  cfg.password = "fuzz";
  cfg.protocol = name;
  cfg.protocol_param = "5:fuzz-user";
  const auto key = ssrserver::DeriveKey(cfg.cipher, cfg.password);
  proto::Base base{key.key, 0, cfg.protocol_param, clock::System()};
  auto tmpl = proto::PickProtocol(name, base);
  if (!tmpl) std::abort();
  std::vector<uint8_t> iv(16, 0x42);

  if (datagram) {
    auto pc = (*tmpl)->PacketConn(nullptr);
    auto* wrapped = dynamic_cast<proto::PacketConn*>(pc.get());
    (void)wrapped;
    // Datagram decoders are reached through a stream instance's protocol object as well: they
    // hold no connection state.
    auto sc = std::dynamic_pointer_cast<proto::Conn>((*tmpl)->StreamConn(nullptr, iv));
    if (!sc) return 0;  // origin passes datagrams through unchanged
    std::vector<uint8_t> b(in.begin(), in.end());
    auto r = sc->protocol().DecodePacket(b);
    if (r && (r->data() < b.data() || r->data() + r->size() > b.data() + b.size())) std::abort();
    return 0;
  }

  auto sc = std::dynamic_pointer_cast<proto::Conn>((*tmpl)->StreamConn(nullptr, iv));
  if (!sc) return 0;  // origin
  proto::Protocol& client = sc->protocol();
  // The client's first write authenticates; the server learns the connection from it.
  std::vector<uint8_t> first;
  const uint8_t addr[] = {1, 127, 0, 0, 1, 0, 80};
  if (!client.Encode(first, addr)) std::abort();

  std::vector<uint8_t> wire;
  std::vector<uint8_t> want;
  bool damaged = false;
  if (!sealed) {
    wire.assign(in.begin(), in.end());
  } else {
    auto server = ssrserver::NewStreamCodec(cfg, ssrserver::ServerParams(cfg, iv));
    if (!server) std::abort();
    tools::Buffer got, src;
    src.Write(first);
    if (!(*server)->Decode(got, src)) std::abort();
    if (in.empty()) return 0;
    size_t n = in[0];
    in = in.subspan(1);
    std::vector<std::pair<size_t, uint8_t>> damages;
    while (n-- > 0 && in.size() >= 3) {
      damages.push_back({size_t(in[0]) << 8 | in[1], in[2]});
      in = in.subspan(3);
    }
    while (!in.empty()) {
      const size_t len = std::min<size_t>(in[0], in.size() - 1);
      auto chunk = in.subspan(1, len);
      in = in.subspan(1 + len);
      if (chunk.empty()) continue;
      if (!(*server)->Encode(wire, chunk)) std::abort();
      want.insert(want.end(), chunk.begin(), chunk.end());
    }
    for (auto [off, x] : damages) {
      if (off < wire.size() && x != 0) {
        wire[off] ^= x;
        damaged = true;
      }
    }
  }
  tools::Buffer dst, src;
  for (size_t at = 0; at < wire.size(); at += step) {
    src.Write(std::span<const uint8_t>(wire).subspan(at, std::min(step, wire.size() - at)));
    if (!client.Decode(dst, src)) {
      if (sealed && !damaged) std::abort();  // an intact stream must decode
      return 0;
    }
  }
  if (sealed && !damaged) {
    if (std::vector<uint8_t>(dst.Bytes().begin(), dst.Bytes().end()) != want) std::abort();
  }
  return 0;
}
