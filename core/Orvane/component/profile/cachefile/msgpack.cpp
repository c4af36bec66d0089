/*
 * Encodes the cache's two record types as MessagePack maps and decodes them again. The Encode
 * overloads append field name and value pairs through the Put helpers, choosing the shortest
 * length form each of them knows. Decoding runs through DecodeMap, which reads each key with a
 * Reader and hands the value to the record's own callback; values under unknown names are skipped,
 * so extra fields do no harm. The Reader's position is the only state shared along the way, so
 * every step must consume exactly its own bytes. The first error ends the decoding, and fields
 * already set stay set.
 */
#include "component/profile/cachefile/msgpack.h"

#include <cstdint>
#include <span>

namespace orvane::component::profile::cachefile {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Writes the low `bytes` bytes of v, highest first: 300 in two bytes gives 01 2c. Higher bits are
// dropped, so the caller picks a width that holds the value.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutStr(std::string& out, std::string_view s) {
  if (s.size() < 32) {
    // Short strings carry their length in the marker itself: "ETag" becomes a4 followed by its
    // four letters.
    out.push_back(static_cast<char>(0xa0 | s.size()));
  } else if (s.size() <= 0xff) {
    out.push_back(static_cast<char>(0xd9));
    PutBE(out, s.size(), 1);
  } else if (s.size() <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    PutBE(out, s.size(), 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    PutBE(out, s.size(), 4);
  }
  out.append(s);
}

void PutBin(std::string& out, std::string_view b) {
  // Binary data has no form with the length inside the marker, so even 16 bytes start with c4 10.
  if (b.size() <= 0xff) {
    out.push_back(static_cast<char>(0xc4));
    PutBE(out, b.size(), 1);
  } else if (b.size() <= 0xffff) {
    out.push_back(static_cast<char>(0xc5));
    PutBE(out, b.size(), 2);
  } else {
    out.push_back(static_cast<char>(0xc6));
    PutBE(out, b.size(), 4);
  }
  out.append(b);
}

// Seconds since 1970 and nanoseconds in [0, 1e9), also for times before 1970.
void Split(WallTime t, int64_t* sec, uint32_t* nsec) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Integer division rounds toward zero, so times before 1970 need a correction: -1 ns gives s = 0
  // and rest = -1, which becomes second -1 and 999999999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --s;
  }
  *sec = s;
  *nsec = static_cast<uint32_t>(rest);
}

void PutTime(std::string& out, WallTime t) {
  int64_t sec;
  uint32_t nsec;
  Split(t, &sec, &nsec);
  // Picks the smallest of three layouts. The sign is tested before the cast, because a negative
  // second would turn into a huge unsigned number. 1700000000 s with no nanoseconds is below 2^32
  // and takes 4 bytes; with nanoseconds it takes 8.
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    if (nsec == 0 && (static_cast<uint64_t>(sec) >> 32) == 0) {
      out.append("\xd6\xff", 2);
      PutBE(out, static_cast<uint64_t>(sec), 4);
    } else {
      out.append("\xd7\xff", 2);
      // Nanoseconds stay below 2^30, so together with 34 bits of seconds they fill the 64 bits
      // exactly.
      PutBE(out, (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec), 8);
    }
    return;
  }
  out.append("\xc7\x0c\xff", 3);
  PutBE(out, nsec, 4);
  // A negative second is written as its two's complement, and the cast back to int64_t in
  // Reader::Time restores it.
  PutBE(out, static_cast<uint64_t>(sec), 8);
}

// Reads forward over data it doesn't own. The views it returns point into that data, so a caller
// that keeps a value has to copy it.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}

  Status Need(size_t n) const {
    // pos_ never passes the end, so the subtraction can't wrap, whereas pos_ + n could for a very
    // large n.
    if (d_.size() - pos_ < n) return Fail("msgpack: unexpected end of data");
    return Ok();
  }
  Result<uint8_t> Byte() {
    if (auto st = Need(1); !st) return Fail(st.error());
    return static_cast<uint8_t>(d_[pos_++]);
  }
  Result<uint64_t> BE(int bytes) {
    if (auto st = Need(static_cast<size_t>(bytes)); !st) return Fail(st.error());
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
  }
  Result<std::string_view> Take(uint64_t n) {
    if (auto st = Need(n); !st) return Fail(st.error());
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  uint8_t Peek() const { return pos_ < d_.size() ? static_cast<uint8_t>(d_[pos_]) : 0; }
  bool AtEnd() const { return pos_ >= d_.size(); }

  // Gives the number of pairs, not of values. The count is not compared with the data size; a
  // count that is too large ends in an error once the data runs out.
  Result<uint64_t> MapLen() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    if ((*c & 0xf0) == 0x80) return *c & 0x0f;
    if (*c == 0xde) return BE(2);
    if (*c == 0xdf) return BE(4);
    return Fail(Errorf("msgpack: unexpected code=%x decoding map length", *c));
  }

  // A str or bin value; *nil is set for nil.
  Result<std::string_view> Bytes(bool* nil) {
    *nil = false;
    auto c = Byte();
    if (!c) return Fail(c.error());
    uint8_t code = *c;
    Result<uint64_t> n = 0;
    if ((code & 0xe0) == 0xa0) {
      n = code & 0x1f;
    } else if (code == 0xd9 || code == 0xc4) {
      n = BE(1);
    } else if (code == 0xda || code == 0xc5) {
      n = BE(2);
    } else if (code == 0xdb || code == 0xc6) {
      n = BE(4);
    } else if (code == 0xc0) {
      *nil = true;
      // An empty view also stands for an empty string, so only *nil tells the two apart.
      return std::string_view();
    } else {
      return Fail(Errorf("msgpack: unexpected code=%x decoding bytes length", code));
    }
    if (!n) return Fail(n.error());
    return Take(*n);
  }

  Result<WallTime> Time() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    uint64_t len;
    if (*c == 0xc0) return WallTime{};
    if (*c == 0xd6) {
      len = 4;
    } else if (*c == 0xd7) {
      len = 8;
    } else if (*c == 0xc7) {
      auto n = BE(1);
      if (!n) return Fail(n.error());
      len = *n;
    } else {
      return Fail(Errorf("msgpack: invalid code=%x decoding time", *c));
    }
    auto type = Byte();
    if (!type) return Fail(type.error());
    if (*type != 0xff) return Fail(Errorf("msgpack: invalid ext type %d decoding time", *type));
    int64_t sec = 0;
    uint64_t nsec = 0;
    if (len == 4) {
      auto v = BE(4);
      if (!v) return Fail(v.error());
      sec = static_cast<int64_t>(*v);
    } else if (len == 8) {
      auto v = BE(8);
      if (!v) return Fail(v.error());
      nsec = *v >> 34;
      sec = static_cast<int64_t>(*v & ((uint64_t{1} << 34) - 1));
    } else if (len == 12) {
      auto n = BE(4);
      if (!n) return Fail(n.error());
      auto s = BE(8);
      if (!s) return Fail(s.error());
      nsec = *n;
      sec = static_cast<int64_t>(*s);
    } else {
      return Fail(Errorf("msgpack: invalid ext len=%d decoding time", len));
    }
    // The 8-byte form has 30 bits for nanoseconds and can hold up to 1073741823, more than a
    // second has.
    if (nsec >= 1'000'000'000) return Fail("msgpack: invalid nanoseconds decoding time");
    // Keep the value inside what the nanosecond clock can hold.
    constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
    // The limit is 9223372035 s. Even with 999999999 ns added, the product below stays under the
    // int64 maximum of 9223372036854775807.
    if (sec > kLimit || sec < -kLimit) return Fail("msgpack: time out of range");
    return WallTime(nanoseconds(sec * 1'000'000'000 + static_cast<int64_t>(nsec)));
  }

  // Skips one value of any kind.
  Status Skip(int depth = 0) {
    // A nested array costs just one byte per level, so without a bound a small record could
    // exhaust the stack.
    if (depth > 32) return Fail("msgpack: nesting too deep");
    auto c = Byte();
    if (!c) return Fail(c.error());
    uint8_t code = *c;
    auto skip_n = [&](uint64_t n) -> Status {
      auto t = Take(n);
      if (!t) return Fail(t.error());
      return Ok();
    };
    auto skip_items = [&](uint64_t n) -> Status {
      // A false, huge count can't keep this loop running: each item takes at least one byte, so
      // Skip fails at the end of the data.
      for (uint64_t i = 0; i < n; ++i) {
        if (auto st = Skip(depth + 1); !st) return st;
      }
      return Ok();
    };
    auto len = [&](int bytes) -> Result<uint64_t> { return BE(bytes); };
    if (code <= 0x7f || code >= 0xe0 || code == 0xc0 || code == 0xc2 || code == 0xc3) return Ok();
    if ((code & 0xe0) == 0xa0) return skip_n(code & 0x1f);
    if ((code & 0xf0) == 0x90) return skip_items(code & 0x0f);
    // A map of n pairs holds 2n values, keys and values alike.
    if ((code & 0xf0) == 0x80) return skip_items(2 * uint64_t(code & 0x0f));
    switch (code) {
      case 0xcc:
      case 0xd0:
        return skip_n(1);
      case 0xcd:
      case 0xd1:
        return skip_n(2);
      case 0xce:
      case 0xd2:
      case 0xca:
        return skip_n(4);
      case 0xcf:
      case 0xd3:
      case 0xcb:
        return skip_n(8);
      // The fixed extension forms have a type byte before the data, so each skips one more than
      // its data size: 1 + 1 here, up to 1 + 16 for d8.
      case 0xd4:
        return skip_n(2);
      case 0xd5:
        return skip_n(3);
      case 0xd6:
        return skip_n(5);
      case 0xd7:
        return skip_n(9);
      case 0xd8:
        return skip_n(17);
      case 0xc4:
      case 0xd9: {
        auto n = len(1);
        if (!n) return Fail(n.error());
        return skip_n(*n);
      }
      case 0xc5:
      case 0xda: {
        auto n = len(2);
        if (!n) return Fail(n.error());
        return skip_n(*n);
      }
      case 0xc6:
      case 0xdb: {
        auto n = len(4);
        if (!n) return Fail(n.error());
        return skip_n(*n);
      }
      case 0xc7: {
        auto n = len(1);
        if (!n) return Fail(n.error());
        // The length counts only the data, and the type byte comes on top.
        return skip_n(*n + 1);
      }
      case 0xc8: {
        auto n = len(2);
        if (!n) return Fail(n.error());
        return skip_n(*n + 1);
      }
      case 0xc9: {
        auto n = len(4);
        if (!n) return Fail(n.error());
        return skip_n(*n + 1);
      }
      case 0xdc: {
        auto n = len(2);
        if (!n) return Fail(n.error());
        return skip_items(*n);
      }
      case 0xdd: {
        auto n = len(4);
        if (!n) return Fail(n.error());
        return skip_items(*n);
      }
      case 0xde: {
        auto n = len(2);
        if (!n) return Fail(n.error());
        return skip_items(2 * *n);
      }
      case 0xdf: {
        auto n = len(4);
        if (!n) return Fail(n.error());
        return skip_items(2 * *n);
      }
      default:
        return Fail(Errorf("msgpack: invalid code=%x", code));
    }
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Walks the map and hands each value to field(name, reader) -> Result<bool> (false: not ours).
template <class F>
Status DecodeMap(std::string_view data, F field) {
  Reader r(data);
  auto n = r.MapLen();
  if (!n) return Fail(n.error());
  for (uint64_t i = 0; i < *n; ++i) {
    bool nil;
    auto key = r.Bytes(&nil);
    if (!key) return Fail(key.error());
    // The callback must either consume the whole value and return true, or leave the reader
    // untouched and return false. Anything else would make the next key start in the middle of a
    // value.
    auto used = field(*key, r);
    if (!used) return Fail(used.error());
    if (!*used) {
      if (auto st = r.Skip(); !st) return st;
    }
  }
  return Ok();
}

}  // namespace

std::string Encode(const EtagWithHash& r) {
  // The low half of 83 is the number of pairs and must match the fields written below.
  std::string out = "\x83";
  PutStr(out, "Hash");
  auto h = r.Hash.Bytes();
  PutBin(out, std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
  PutStr(out, "ETag");
  PutStr(out, r.ETag);
  PutStr(out, "Time");
  PutTime(out, r.Time);
  return out;
}

std::string Encode(const StorageData& r) {
  std::string out = "\x82";
  PutStr(out, "Data");
  // A missing value is stored as nil and an empty one as binary of length 0, so Decode can tell
  // them apart.
  if (r.Data) {
    PutBin(out, *r.Data);
  } else {
    out.push_back(static_cast<char>(0xc0));
  }
  PutStr(out, "Time");
  PutTime(out, r.Time);
  return out;
}

// Writes into *out field by field. Names absent from the record leave their fields as they were,
// so start with a fresh record. The hash goes through a local first, so bytes that UnmarshalBinary
// refuses don't touch out->Hash.
Status Decode(std::string_view data, EtagWithHash* out) {
  return DecodeMap(data, [&](std::string_view key, Reader& r) -> Result<bool> {
    if (key == "Hash") {
      bool nil;
      auto b = r.Bytes(&nil);
      if (!b) return Fail(b.error());
      utils::HashType h;
      auto st = h.UnmarshalBinary(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b->data()), b->size()));
      if (!st) return Fail(st.error());
      out->Hash = h;
      return true;
    }
    if (key == "ETag") {
      bool nil;
      auto b = r.Bytes(&nil);
      if (!b) return Fail(b.error());
      out->ETag = std::string(*b);
      return true;
    }
    if (key == "Time") {
      auto t = r.Time();
      if (!t) return Fail(t.error());
      out->Time = *t;
      return true;
    }
    return false;
  });
}

Status Decode(std::string_view data, StorageData* out) {
  return DecodeMap(data, [&](std::string_view key, Reader& r) -> Result<bool> {
    if (key == "Data") {
      bool nil;
      auto b = r.Bytes(&nil);
      if (!b) return Fail(b.error());
      if (nil) {
        out->Data.reset();
      } else {
        out->Data = std::string(*b);
      }
      return true;
    }
    if (key == "Time") {
      auto t = r.Time();
      if (!t) return Fail(t.error());
      out->Time = *t;
      return true;
    }
    return false;
  });
}

}  // namespace orvane::component::profile::cachefile
