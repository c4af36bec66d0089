// The datagram codecs (net::DatagramCodec, common/net/conn.h) between the QUIC endpoint and the
// UDP socket beneath them, on which the endpoint batches its calls: a packet connection that is
// the socket itself, or one or more codecs over it (Salamander, Hysteria's XPlus or wechat-video
// disguise). Runs of datagrams go through every layer in place; the layers stay the caller's
// (the chain points into the packet connection it was found in, which must outlive it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "common/net/datagram_codec.h"
#include "common/net/udp.h"

namespace orvane::transport::quic::io {

class CodecChain {
 public:
  // The UDP socket beneath pc through nothing but datagram codecs (pc itself when it is the
  // socket), taking the codecs on the way, top first; null, with no codecs, when some layer is
  // neither (that packet connection is used one datagram per call).
  net::UDPConn* Find(const net::PacketConnPtr& pc);

  bool Empty() const { return layers_.empty(); }
  size_t Layers() const { return layers_.size(); }
  // Bytes in front of every datagram on the wire: the sum of the layers'.
  size_t Overhead() const { return overhead_; }
  // Each span holds Overhead() free bytes followed by one datagram; it is encoded by every layer
  // in place, the top one first (the socket's neighbour encodes what the others made), and stays
  // as long.
  void Encode(std::span<const std::span<uint8_t>> datagrams);
  // Each span holds one datagram as it came off the socket; it is decoded by every layer in
  // place, the socket's neighbour first, and replaced by what it carried (empty: dropped).
  void Decode(std::span<std::span<uint8_t>> datagrams) const;

 private:
  struct Layer {
    const net::DatagramCodec* codec;
    size_t below;  // the overhead of the layers beneath it: where its own bytes start
  };
  std::vector<Layer> layers_;
  size_t overhead_ = 0;
  std::vector<std::span<uint8_t>> scratch_;  // an upper layer's part of each datagram (reused)
};

}  // namespace orvane::transport::quic::io
