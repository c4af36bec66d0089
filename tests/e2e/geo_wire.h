// The protobuf wire pieces tests use to write geo data files (GeoSite and GeoIP lists).
#pragma once

#include <cstdint>
#include <string>

namespace velora::e2e::geo_wire {

inline void PutVarint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
}
// A length-delimited field (wire type 2) and a varint field (wire type 0).
inline void PutBytes(std::string& out, int field, const std::string& bytes) {
  PutVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  PutVarint(out, bytes.size());
  out += bytes;
}
inline void PutNumber(std::string& out, int field, uint64_t v) {
  PutVarint(out, static_cast<uint64_t>(field) << 3);
  PutVarint(out, v);
}

}  // namespace velora::e2e::geo_wire
