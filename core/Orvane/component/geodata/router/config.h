// The records of the geo-data list files (schema in config.proto beside this file) and their
// decoder. The wire format is small enough that a direct decoder is simpler than generated code:
// it reads only the fields of the schema, skips unknown ones, and refuses truncated or malformed
// data; every length is checked against the bytes present.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors/error.h"

namespace orvane::component::geodata::router {

struct Domain {
  enum Type : int32_t { Plain = 0, Regex = 1, Domain_ = 2, Full = 3 };
  struct Attribute {
    std::string key;
    std::variant<std::monostate, bool, int64_t> typed_value;
    const std::string& GetKey() const { return key; }
    bool GetBoolValue() const {
      auto* b = std::get_if<bool>(&typed_value);
      return b != nullptr && *b;
    }
    int64_t GetIntValue() const {
      auto* i = std::get_if<int64_t>(&typed_value);
      return i != nullptr ? *i : 0;
    }
  };
  int32_t type = Plain;
  std::string value;
  std::vector<Attribute> attribute;
};

// "Plain", "Regex", "Domain", "Full", or the number for other values.
std::string DomainTypeName(int32_t t);

struct CIDR {
  std::string ip;  // 4 or 16 bytes in a valid file
  uint32_t prefix = 0;
  friend bool operator==(const CIDR&, const CIDR&) = default;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

struct GeoIPList {
  std::vector<GeoIP> entry;
};
struct GeoSiteList {
  std::vector<GeoSite> entry;
};

Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> data);
Result<GeoSiteList> DecodeGeoSiteList(std::span<const uint8_t> data);
Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> data);
Result<GeoIPList> DecodeGeoIPList(std::span<const uint8_t> data);

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Compares ASCII letters without regard to case (list names and codes are ASCII).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace orvane::component::geodata::router
