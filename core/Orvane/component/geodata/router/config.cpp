#include "component/geodata/router/config.h"

namespace orvane::component::geodata::router {

namespace {

const Error& ErrWire() {
  static const Error e = Error::New("proto: cannot parse invalid wire-format data");
  return e;
}

class Wire {
 public:
  explicit Wire(std::span<const uint8_t> d) : d_(d) {}
  bool Done() const { return pos_ >= d_.size(); }

  bool Varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= d_.size()) return false;
      uint8_t b = d_[pos_++];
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
    field = static_cast<uint32_t>(k >> 3);
    wire = static_cast<uint32_t>(k & 7);
    return field != 0 && (k >> 3) <= 0x1fffffff;
  }
  bool Bytes(std::span<const uint8_t>& out) {
    uint64_t n;
    if (!Varint(n) || n > d_.size() - pos_) return false;
    out = d_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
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

bool ReadMessage(Wire& w, uint32_t wire, std::span<const uint8_t>& out) {
  return wire == 2 && w.Bytes(out);
}

Result<Domain::Attribute> DecodeAttribute(std::span<const uint8_t> data) {
  Domain::Attribute a;
  auto st = Walk(data, [&](uint32_t f, uint32_t wire, Wire& w) {
    std::span<const uint8_t> b;
    uint64_t v;
    switch (f) {
      case 1:
        if (!ReadMessage(w, wire, b)) return false;
        a.key = Str(b);
        return true;
      case 2:
        if (wire != 0 || !w.Varint(v)) return false;
        a.typed_value = v != 0;
        return true;
      case 3:
        if (wire != 0 || !w.Varint(v)) return false;
        a.typed_value = static_cast<int64_t>(v);
        return true;
      default:
        return w.Skip(wire);
    }
  });
  if (!st) return Fail(st.error());
  return a;
}

Result<Domain> DecodeDomain(std::span<const uint8_t> data) {
  Domain d;
  auto st = Walk(data, [&](uint32_t f, uint32_t wire, Wire& w) {
    std::span<const uint8_t> b;
    uint64_t v;
    switch (f) {
      case 1:
        if (wire != 0 || !w.Varint(v)) return false;
        d.type = static_cast<int32_t>(v);
        return true;
      case 2:
        if (!ReadMessage(w, wire, b)) return false;
        d.value = Str(b);
        return true;
      case 3: {
        if (!ReadMessage(w, wire, b)) return false;
        auto a = DecodeAttribute(b);
        if (!a) return false;
        d.attribute.push_back(std::move(*a));
        return true;
      }
      default:
        return w.Skip(wire);
    }
  });
  if (!st) return Fail(st.error());
  return d;
}

Result<CIDR> DecodeCIDR(std::span<const uint8_t> data) {
  CIDR c;
  auto st = Walk(data, [&](uint32_t f, uint32_t wire, Wire& w) {
    std::span<const uint8_t> b;
    uint64_t v;
    switch (f) {
      case 1:
        if (!ReadMessage(w, wire, b)) return false;
        c.ip = Str(b);
        return true;
      case 2:
        if (wire != 0 || !w.Varint(v)) return false;
        c.prefix = static_cast<uint32_t>(v);
        return true;
      default:
        return w.Skip(wire);
    }
  });
  if (!st) return Fail(st.error());
  return c;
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
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> data) {
  GeoSite s;
  auto st = Walk(data, [&](uint32_t f, uint32_t wire, Wire& w) {
    std::span<const uint8_t> b;
    switch (f) {
      case 1:
        if (!ReadMessage(w, wire, b)) return false;
        s.country_code = Str(b);
        return true;
      case 2: {
        if (!ReadMessage(w, wire, b)) return false;
        auto d = DecodeDomain(b);
        if (!d) return false;
        s.domain.push_back(std::move(*d));
        return true;
      }
      default:
        return w.Skip(wire);
    }
  });
  if (!st) return Fail(st.error());
  return s;
}

Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> data) {
  GeoIP g;
  auto st = Walk(data, [&](uint32_t f, uint32_t wire, Wire& w) {
    std::span<const uint8_t> b;
    uint64_t v;
    switch (f) {
      case 1:
        if (!ReadMessage(w, wire, b)) return false;
        g.country_code = Str(b);
        return true;
      case 2: {
        if (!ReadMessage(w, wire, b)) return false;
        auto c = DecodeCIDR(b);
        if (!c) return false;
        g.cidr.push_back(std::move(*c));
        return true;
      }
      case 3:
        if (wire != 0 || !w.Varint(v)) return false;
        g.reverse_match = v != 0;
        return true;
      default:
        return w.Skip(wire);
    }
  });
  if (!st) return Fail(st.error());
  return g;
}

Result<GeoSiteList> DecodeGeoSiteList(std::span<const uint8_t> data) {
  GeoSiteList l;
  auto st = Walk(data, [&](uint32_t f, uint32_t wire, Wire& w) {
    std::span<const uint8_t> b;
    if (f != 1) return w.Skip(wire);
    if (!ReadMessage(w, wire, b)) return false;
    auto e = DecodeGeoSite(b);
    if (!e) return false;
    l.entry.push_back(std::move(*e));
    return true;
  });
  if (!st) return Fail(st.error());
  return l;
}

Result<GeoIPList> DecodeGeoIPList(std::span<const uint8_t> data) {
  GeoIPList l;
  auto st = Walk(data, [&](uint32_t f, uint32_t wire, Wire& w) {
    std::span<const uint8_t> b;
    if (f != 1) return w.Skip(wire);
    if (!ReadMessage(w, wire, b)) return false;
    auto e = DecodeGeoIP(b);
    if (!e) return false;
    l.entry.push_back(std::move(*e));
    return true;
  });
  if (!st) return Fail(st.error());
  return l;
}

}  // namespace orvane::component::geodata::router
