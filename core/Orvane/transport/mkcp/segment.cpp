#include "transport/mkcp/segment.h"

#include <algorithm>

#include "common/bytes/endian.h"

namespace orvane::transport::mkcp {

namespace {

// Stores at p and returns the byte after.
uint8_t* Put32(uint8_t* p, uint32_t v) {
  bytes::StoreBE32(p, v);
  return p + 4;
}
uint8_t* Put16(uint8_t* p, uint16_t v) {
  bytes::StoreBE16(p, v);
  return p + 2;
}

}  // namespace

size_t ByteSize(const Segment& s) {
  if (auto* d = std::get_if<DataSegment>(&s)) return 18 + d->payload.size();
  if (auto* a = std::get_if<AckSegment>(&s)) return 17 + 4 * a->numberList.size();
  return 16;
}

uint8_t CommandOf(const Segment& s) {
  if (std::holds_alternative<DataSegment>(s)) return commandData;
  if (std::holds_alternative<AckSegment>(s)) return commandAck;
  return std::get<CmdOnlySegment>(s).cmd;
}

uint16_t Conversation(const Segment& s) {
  return std::visit([](const auto& x) { return x.conv; }, s);
}

void SerializeData(const DataSegment& d, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  p = Put16(p, d.conv);
  *p++ = commandData;
  *p++ = d.option;
  p = Put32(p, d.timestamp);
  p = Put32(p, d.number);
  p = Put32(p, d.sendingNext);
  p = Put16(p, static_cast<uint16_t>(d.payload.size()));
  size_t room = out.size() >= 18 ? out.size() - 18 : 0;
  std::copy_n(d.payload.begin(), std::min(room, d.payload.size()), p);
}

void Serialize(const Segment& s, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  if (auto* d = std::get_if<DataSegment>(&s)) {
    SerializeData(*d, out);
  } else if (auto* a = std::get_if<AckSegment>(&s)) {
    p = Put16(p, a->conv);
    *p++ = commandAck;
    *p++ = a->option;
    p = Put32(p, a->receivingWindow);
    p = Put32(p, a->receivingNext);
    p = Put32(p, a->timestamp);
    *p++ = static_cast<uint8_t>(a->numberList.size());
    for (uint32_t n : a->numberList) p = Put32(p, n);
  } else {
    const auto& c = std::get<CmdOnlySegment>(s);
    p = Put16(p, c.conv);
    *p++ = c.cmd;
    *p++ = c.option;
    p = Put32(p, c.sendingNext);
    p = Put32(p, c.receivingNext);
    Put32(p, c.peerRTO);
  }
}

std::vector<uint8_t> Serialize(const Segment& s) {
  std::vector<uint8_t> out(ByteSize(s));
  Serialize(s, out);
  return out;
}

std::optional<std::pair<Segment, std::span<const uint8_t>>> ReadSegment(
    std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  const uint8_t* p = b.data();
  uint16_t conv = bytes::LoadBE16(p);
  uint8_t cmd = p[2];
  uint8_t option = p[3];
  if (cmd == commandAck) {
    if (b.size() < 17) return std::nullopt;
    size_t count = p[16];
    if (b.size() < 17 + 4 * count) return std::nullopt;
    AckSegment a;
    a.conv = conv;
    a.option = option;
    a.receivingWindow = bytes::LoadBE32(p + 4);
    a.receivingNext = bytes::LoadBE32(p + 8);
    a.timestamp = bytes::LoadBE32(p + 12);
    a.numberList.reserve(count);
    for (size_t i = 0; i < count; ++i) a.numberList.push_back(bytes::LoadBE32(p + 17 + 4 * i));
    return std::pair<Segment, std::span<const uint8_t>>(std::move(a), b.subspan(17 + 4 * count));
  }
  if (cmd == commandData) {
    if (b.size() < 18) return std::nullopt;
    size_t len = bytes::LoadBE16(p + 16);
    if (b.size() < 18 + len) return std::nullopt;
    DataSegment d;
    d.conv = conv;
    d.option = option;
    d.timestamp = bytes::LoadBE32(p + 4);
    d.number = bytes::LoadBE32(p + 8);
    d.sendingNext = bytes::LoadBE32(p + 12);
    d.payload.assign(p + 18, p + 18 + len);
    return std::pair<Segment, std::span<const uint8_t>>(std::move(d), b.subspan(18 + len));
  }
  if (b.size() < 16) return std::nullopt;
  CmdOnlySegment c;
  c.conv = conv;
  c.cmd = cmd;
  c.option = option;
  c.sendingNext = bytes::LoadBE32(p + 4);
  c.receivingNext = bytes::LoadBE32(p + 8);
  c.peerRTO = bytes::LoadBE32(p + 12);
  return std::pair<Segment, std::span<const uint8_t>>(c, b.subspan(16));
}

std::vector<Segment> ReadSegments(std::span<const uint8_t> b) {
  std::vector<Segment> out;
  while (!b.empty()) {
    auto r = ReadSegment(b);
    if (!r) break;
    out.push_back(std::move(r->first));
    b = r->second;
  }
  return out;
}

}  // namespace orvane::transport::mkcp
