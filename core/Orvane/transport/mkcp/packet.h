// mKCP datagrams: disguise header | nonce | sealed segment. The writer builds one datagram per
// segment; the reader skips its own header's length, opens the rest and parses the segments,
// giving none for a damaged or foreign datagram.
#pragma once

#include <functional>

#include "transport/mkcp/auth.h"
#include "transport/mkcp/config.h"
#include "transport/mkcp/header.h"
#include "transport/mkcp/segment.h"

namespace orvane::transport::mkcp {

// The protection a configuration selects: the checksum authenticator with no seed, the seed
// cipher otherwise.
Result<SecurityPtr> SecurityOf(const Config& c);
// A new header instance for the configuration's header name.
inline PacketHeaderPtr PacketHeaderOf(const Config& c) { return NewPacketHeader(c.Header); }

class PacketWriter {
 public:
  using Write = std::function<Status(std::span<const uint8_t>)>;
  PacketWriter(SecurityPtr security, PacketHeaderPtr header, Write writer)
      : security_(std::move(security)), header_(std::move(header)), writer_(std::move(writer)) {}
  // What the datagram adds to a segment, the nonce not counted.
  size_t Overhead() const { return security_->Overhead() + header_->Size(); }
  // The datagram bytes of one segment (advances the header's counters).
  std::vector<uint8_t> Build(const Segment& s);
  Status WriteSegment(const Segment& s) { return writer_(Build(s)); }
  // The same for a data segment, without making a segment value of it.
  Status WriteData(const DataSegment& d);

 private:
  // Header, nonce and the sealed plain bytes (the segment as Serialize writes it).
  std::vector<uint8_t> Seal(size_t plain_size, const std::function<void(std::span<uint8_t>)>& fill);

  SecurityPtr security_;
  PacketHeaderPtr header_;
  Write writer_;
  std::vector<uint8_t> plain_;  // kept between datagrams
};

class PacketReader {
 public:
  PacketReader(SecurityPtr security, size_t header_size)
      : security_(std::move(security)), header_size_(header_size) {}
  // Opens in place.
  std::vector<Segment> Read(std::span<uint8_t> datagram) const;

 private:
  SecurityPtr security_;
  size_t header_size_;
};

}  // namespace orvane::transport::mkcp
