// A packet connection that changes the bytes of every datagram on their way (an obfuscation) but
// neither their number nor their addresses may offer this beside its ReadFrom and WriteTo, so
// that the QUIC endpoint keeps batching its socket calls beneath it: the endpoint sends and
// receives on the UDP socket under the wrapper (its Upstream()) with sendmmsg and recvmmsg, and
// runs each run of datagrams through the codec in place, in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::transport::quic::io {

class DatagramCodec {
 public:
  virtual ~DatagramCodec() = default;
  // Bytes every datagram grows by on the wire, in front of it: the same for each datagram, so
  // that a run of equal datagrams stays equal and still leaves in one segmented send.
  virtual size_t CodecOverhead() const = 0;
  // Each span holds CodecOverhead() free bytes followed by one datagram; it is encoded in place
  // and stays as long.
  virtual void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const = 0;
  // Each span holds one datagram as it came off the wire; it is decoded in place and replaced by
  // the span of what it carried, or by an empty span when it does not decode (then it is
  // dropped).
  virtual void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const = 0;
};

}  // namespace orvane::transport::quic::io
