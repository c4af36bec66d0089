#include "transport/quic/io/datagram_codec.h"

namespace orvane::transport::quic::io {

namespace {

// Wrappers a chain may hold: more than this is not a real configuration, and a loop in a broken
// Upstream() chain must end.
constexpr size_t kMaxLayers = 8;

}  // namespace

net::UDPConn* CodecChain::Find(const net::PacketConnPtr& pc) {
  layers_.clear();
  overhead_ = 0;
  net::PacketConnPtr at = pc;
  for (size_t depth = 0; at && depth <= kMaxLayers; ++depth) {
    if (auto* udp = dynamic_cast<net::UDPConn*>(at.get())) {
      // Each layer's bytes start behind the overhead of those beneath it.
      size_t below = overhead_;
      for (auto& l : layers_) {
        below -= l.codec->CodecOverhead();
        l.below = below;
      }
      return udp;  // kept alive by pc, through the layers above
    }
    auto* codec = dynamic_cast<const net::DatagramCodec*>(at.get());
    if (!codec) break;
    layers_.push_back({codec, 0});
    overhead_ += codec->CodecOverhead();
    at = at->Upstream();
  }
  layers_.clear();
  overhead_ = 0;
  return nullptr;
}

void CodecChain::Encode(std::span<const std::span<uint8_t>> datagrams) {
  for (const auto& l : layers_) {
    if (l.below == 0) {
      l.codec->EncodeInPlace(datagrams);
      continue;
    }
    scratch_.clear();
    for (auto d : datagrams) scratch_.push_back(d.subspan(l.below));
    l.codec->EncodeInPlace(scratch_);
  }
}

void CodecChain::Decode(std::span<std::span<uint8_t>> datagrams) const {
  for (auto l = layers_.rbegin(); l != layers_.rend(); ++l) l->codec->DecodeInPlace(datagrams);
}

}  // namespace orvane::transport::quic::io
