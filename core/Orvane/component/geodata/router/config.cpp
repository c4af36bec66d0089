/*
 * Decodes protobuf wire data into geo-data records, working down from list to entry to domain or
 * range. Each decoder passes Decode a callback that switches on the field number; Walk reads the
 * keys and calls it, and the callback must consume exactly that field's value from the shared
 * Wire. Nested messages are decoded from a view of their own bytes, so an inner decoder cannot
 * read into its parent's next field. A failure at any depth stops the walk, drops the partial
 * record and surfaces as the one error of ErrWire.
 */
#include "component/geodata/router/config.h"

namespace orvane::component::geodata::router {

namespace {

const Error& ErrWire() {
  static const Error e = Error::New("proto: cannot parse invalid wire-format data");
  return e;
}

// A cursor over borrowed bytes: the data must outlive it and the views it hands out. pos_ never
// passes the end, so the expression d_.size() - pos_ cannot wrap.
class Wire {
 public:
  explicit Wire(std::span<const uint8_t> d) : d_(d) {}
  bool Done() const { return pos_ >= d_.size(); }

  bool Varint(uint64_t& out) {
    out = 0;
    // Allows ten bytes, with shifts 0 to 63. Seven bits come from each, low group first, so AC 02
    // gives 44 + 256 = 300.
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= d_.size()) return false;
      uint8_t b = d_[pos_++];
      // At shift 63 only one bit of the result is left, so a tenth byte above 1 would overflow.
      if (shift == 63 && b > 1) return false;
      out |= uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) return true;
    }
    return false;
  }
  // Reads a field key; false at a malformed key.
  bool Key(uint32_t& field, uint32_t& wire) {
    uint64_t k;
    if (!Varint(k)) return false;
    // The low three bits are the wire type and the rest the field number: 0x12 is field 2, wire
    // type 2.
    field = static_cast<uint32_t>(k >> 3);
    wire = static_cast<uint32_t>(k & 7);
    // Tests the 64-bit value, because the cast to field could turn an oversized number into a
    // valid-looking one. Field numbers run from 1 to 2^29 - 1.
    return field != 0 && (k >> 3) <= 0x1fffffff;
  }
  bool Bytes(std::span<const uint8_t>& out) {
    uint64_t n;
    // Compares with what is left instead of adding n to pos_, since that sum could overflow for a
    // huge n.
    if (!Varint(n) || n > d_.size() - pos_) return false;
    out = d_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // Steps over a value by its wire type alone: varint, eight bytes, length-prefixed or four bytes.
  // Group markers (3 and 4) and undefined types cannot be skipped and fail the message.
  bool Skip(uint32_t wire) {
    uint64_t v;
    std::span<const uint8_t> b;
    switch (wire) {
      case 0:
        return Varint(v);
      case 1:
        if (d_.size() - pos_ < 8) return false;
        pos_ += 8;
        return true;
      case 2:
        return Bytes(b);
      case 5:
        if (d_.size() - pos_ < 4) return false;
        pos_ += 4;
        return true;
      default:
        return false;
    }
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

std::string Str(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Calls on_field(field, wire, wire_reader) for every field; on_field returns false on a malformed
// value, and answers for fields it does not know by skipping them.
template <class F>
Status Walk(std::span<const uint8_t> data, F&& on_field) {
  Wire w(data);
  while (!w.Done()) {
    uint32_t field, wire;
    if (!w.Key(field, wire)) return Fail(ErrWire());
    if (!on_field(field, wire, w)) return Fail(ErrWire());
  }
  return Ok();
}

// A known field with the wrong wire type makes the message malformed; it is not skipped like an
// unknown field.
bool ReadMessage(Wire& w, uint32_t wire, std::span<const uint8_t>& out) {
  return wire == 2 && w.Bytes(out);
}

bool ReadVarint(Wire& w, uint32_t wire, uint64_t& out) { return wire == 0 && w.Varint(out); }

// Replaces out, so when a single-valued field is repeated the last one wins.
bool ReadString(Wire& w, uint32_t wire, std::string& out) {
  std::span<const uint8_t> b;
  if (!ReadMessage(w, wire, b)) return false;
  out = Str(b);
  return true;
}

// Reads one embedded message with decode and appends it to out (a repeated field).
template <class T, class D>
bool AppendMessage(Wire& w, uint32_t wire, std::vector<T>& out, D decode) {
  std::span<const uint8_t> b;
  if (!ReadMessage(w, wire, b)) return false;
  auto m = decode(b);
  // Only success or failure passes upward; Walk in the caller reports its own ErrWire.
  if (!m) return false;
  out.push_back(std::move(*m));
  return true;
}

// Decodes a message of type T, calling on_field(message, field, wire, wire_reader) per field.
template <class T, class F>
Result<T> Decode(std::span<const uint8_t> data, F&& on_field) {
  T m;
  auto st = Walk(data, [&](uint32_t f, uint32_t wire, Wire& w) { return on_field(m, f, wire, w); });
  if (!st) return Fail(st.error());
  return m;
}

Result<Domain::Attribute> DecodeAttribute(std::span<const uint8_t> data) {
  return Decode<Domain::Attribute>(data,
                                   [](Domain::Attribute& a, uint32_t f, uint32_t wire, Wire& w) {
                                     uint64_t v;
                                     switch (f) {
                                       case 1:
                                         return ReadString(w, wire, a.key);
                                       case 2:
                                         if (!ReadVarint(w, wire, v)) return false;
                                         // Fields 2 and 3 share one variant, so whichever comes
                                         // last in the data decides its type and value. With
                                         // neither present it stays monostate.
                                         a.typed_value = v != 0;
                                         return true;
                                       case 3:
                                         if (!ReadVarint(w, wire, v)) return false;
                                         a.typed_value = static_cast<int64_t>(v);
                                         return true;
                                       default:
                                         return w.Skip(wire);
                                     }
                                   });
}

Result<Domain> DecodeDomain(std::span<const uint8_t> data) {
  return Decode<Domain>(data, [](Domain& d, uint32_t f, uint32_t wire, Wire& w) {
    uint64_t v;
    switch (f) {
      case 1:
        if (!ReadVarint(w, wire, v)) return false;
        // Values outside the enum are kept as they are; DomainTypeName prints those as numbers.
        d.type = static_cast<int32_t>(v);
        return true;
      case 2:
        return ReadString(w, wire, d.value);
      case 3:
        return AppendMessage(w, wire, d.attribute, DecodeAttribute);
      default:
        return w.Skip(wire);
    }
  });
}

Result<CIDR> DecodeCIDR(std::span<const uint8_t> data) {
  return Decode<CIDR>(data, [](CIDR& c, uint32_t f, uint32_t wire, Wire& w) {
    uint64_t v;
    switch (f) {
      case 1:
        // Holds the raw address bytes, not text. Their count is not checked here, so users of the
        // record must expect other lengths than 4 or 16.
        return ReadString(w, wire, c.ip);
      case 2:
        if (!ReadVarint(w, wire, v)) return false;
        c.prefix = static_cast<uint32_t>(v);
        return true;
      default:
        return w.Skip(wire);
    }
  });
}

}  // namespace

std::string DomainTypeName(int32_t t) {
  switch (t) {
    case Domain::Plain:
      return "Plain";
    case Domain::Regex:
      return "Regex";
    case Domain::Domain_:
      return "Domain";
    case Domain::Full:
      return "Full";
    default:
      return std::to_string(t);
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Strings of different length never match, and this also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Upper case lies 32 below lower case in ASCII: 'C' is 67 and 'c' is 99. Other bytes must be
    // equal as they stand.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Takes one entry without its outer tag and length, either from the list decoder below or from the
// memory-conservative scan.
Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> data) {
  return Decode<GeoSite>(data, [](GeoSite& s, uint32_t f, uint32_t wire, Wire& w) {
    switch (f) {
      case 1:
        return ReadString(w, wire, s.country_code);
      case 2:
        return AppendMessage(w, wire, s.domain, DecodeDomain);
      default:
        return w.Skip(wire);
    }
  });
}

Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> data) {
  return Decode<GeoIP>(data, [](GeoIP& g, uint32_t f, uint32_t wire, Wire& w) {
    uint64_t v;
    switch (f) {
      case 1:
        return ReadString(w, wire, g.country_code);
      case 2:
        return AppendMessage(w, wire, g.cidr, DecodeCIDR);
      case 3:
        if (!ReadVarint(w, wire, v)) return false;
        g.reverse_match = v != 0;
        return true;
      default:
        return w.Skip(wire);
    }
  });
}

Result<GeoSiteList> DecodeGeoSiteList(std::span<const uint8_t> data) {
  return Decode<GeoSiteList>(data, [](GeoSiteList& l, uint32_t f, uint32_t wire, Wire& w) {
    // Entries are appended in file order and duplicates are kept, so a search from the front finds
    // the first.
    return f == 1 ? AppendMessage(w, wire, l.entry, DecodeGeoSite) : w.Skip(wire);
  });
}

// Entries are field 1 here, and the code is field 1 within an entry. The memory-conservative scan
// relies on both numbers when it expects 0x0A twice, so they must change together.
Result<GeoIPList> DecodeGeoIPList(std::span<const uint8_t> data) {
  return Decode<GeoIPList>(data, [](GeoIPList& l, uint32_t f, uint32_t wire, Wire& w) {
    return f == 1 ? AppendMessage(w, wire, l.entry, DecodeGeoIP) : w.Skip(wire);
  });
}

}  // namespace orvane::component::geodata::router
