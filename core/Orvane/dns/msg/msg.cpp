/*
 * Turns DNS messages into their wire form and back, and offers helpers for mnemonic names, fully
 * qualified names, the client-subnet option and ALPN parameters. Unpack moves a Reader over the
 * header, the questions and the three record sections, narrowing the Reader's end to one rdata at
 * a time so that a record cannot read into the next. AppendPack goes the other way through a
 * Writer, whose Compressor remembers the name suffixes already written so that later names can
 * point to them. While reading, a message that merely ends early is kept apart from one that is
 * wrong in itself, because a reply marked as truncated may end early and still be used.
 */
#include "dns/msg/msg.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "common/bytes/endian.h"

namespace orvane::dns {

namespace {

// The id, the flags and four section counts, two bytes each.
constexpr size_t kHeaderLen = 12;
// Counts the length byte of each label and the final zero byte, so the labels themselves have at
// most 254 bytes.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// A name of 255 bytes has at most 127 labels, so more jumps than that can only be a trick.
constexpr int kMaxPointers = 127;

struct Mnemonic {
  uint16_t value;
  const char* text;
};

// Record types this library names; meta types come after kFirstQueryOnly.
constexpr Mnemonic kTypes[] = {
    {1, "A"},
    {2, "NS"},
    {3, "MD"},
    {4, "MF"},
    {5, "CNAME"},
    {6, "SOA"},
    {7, "MB"},
    {8, "MG"},
    {9, "MR"},
    {10, "NULL"},
    {12, "PTR"},
    {13, "HINFO"},
    {14, "MINFO"},
    {15, "MX"},
    {16, "TXT"},
    {17, "RP"},
    {18, "AFSDB"},
    {19, "X25"},
    {20, "ISDN"},
    {21, "RT"},
    {22, "NSAPPTR"},
    {24, "SIG"},
    {25, "KEY"},
    {26, "PX"},
    {27, "GPOS"},
    {28, "AAAA"},
    {29, "LOC"},
    {30, "NXT"},
    {31, "EID"},
    {32, "NIMLOC"},
    {33, "SRV"},
    {34, "ATMA"},
    {35, "NAPTR"},
    {36, "KX"},
    {37, "CERT"},
    {39, "DNAME"},
    {41, "OPT"},
    {42, "APL"},
    {43, "DS"},
    {44, "SSHFP"},
    {45, "IPSECKEY"},
    {46, "RRSIG"},
    {47, "NSEC"},
    {48, "DNSKEY"},
    {49, "DHCID"},
    {50, "NSEC3"},
    {51, "NSEC3PARAM"},
    {52, "TLSA"},
    {53, "SMIMEA"},
    {55, "HIP"},
    {56, "NINFO"},
    {57, "RKEY"},
    {58, "TALINK"},
    {59, "CDS"},
    {60, "CDNSKEY"},
    {61, "OPENPGPKEY"},
    {62, "CSYNC"},
    {63, "ZONEMD"},
    {64, "SVCB"},
    {65, "HTTPS"},
    {99, "SPF"},
    {100, "UINFO"},
    {101, "UID"},
    {102, "GID"},
    {103, "UNSPEC"},
    {104, "NID"},
    {105, "L32"},
    {106, "L64"},
    {107, "LP"},
    {108, "EUI48"},
    {109, "EUI64"},
    {256, "URI"},
    {257, "CAA"},
    {258, "AVC"},
    {260, "AMTRELAY"},
    {249, "TKEY"},
    {250, "TSIG"},
    {32768, "TA"},
    {32769, "DLV"},
    // Query-only types.
    {251, "IXFR"},
    {252, "AXFR"},
    {253, "MAILB"},
    {254, "MAILA"},
    {255, "ANY"},
};
// Index of the first of the five query-only entries that close the table. A new record type has to
// go in before them, and a new query-only type needs the 5 raised as well, or IsKnownType gives
// wrong answers.
constexpr size_t kFirstQueryOnly = std::size(kTypes) - 5;

constexpr Mnemonic kClasses[] = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"}};

constexpr Mnemonic kRcodes[] = {
    {0, "NOERROR"},  {1, "FORMERR"},  {2, "SERVFAIL"},  {3, "NXDOMAIN"},   {4, "NOTIMP"},
    {5, "REFUSED"},  {6, "YXDOMAIN"}, {7, "YXRRSET"},   {8, "NXRRSET"},    {9, "NOTAUTH"},
    {10, "NOTZONE"}, {16, "BADSIG"},  {17, "BADKEY"},   {18, "BADTIME"},   {19, "BADMODE"},
    {20, "BADNAME"}, {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
};

// Searches the first `end` entries in turn, so the table need not be sorted, and returns null when
// the value is not there. Passing a smaller `end` hides the tail of the table, as IsKnownType
// does.
template <size_t N>
const char* Find(const Mnemonic (&table)[N], uint16_t v, size_t end = N) {
  for (size_t i = 0; i < end; ++i)
    if (table[i].value == v) return table[i].text;
  return nullptr;
}

// Wraps ErrMalformed, so callers can recognise the kind of error whatever the detail text says.
Error Malformed(std::string_view what) {
  return MakeError("dns: malformed message: " + std::string(what), {ErrMalformed()});
}

// The message ends before what its counts and lengths announce. A truncated reply (TC set) may do
// so; it is read as far as whole records go.
const Error& ErrCut() {
  static const Error e = Error::New("dns: message ends early");
  return e;
}

// Carries ErrCut in addition to ErrMalformed: to callers it is a malformed message like the
// others, while Unpack can still tell that the bytes merely ran out.
Error Cut(std::string_view what) {
  return MakeError("dns: malformed message: " + std::string(what), {ErrMalformed(), ErrCut()});
}

Error PackError(std::string_view what) {
  return Error::New("dns: cannot pack: " + std::string(what));
}

// ---- names
// ---------------------------------------------------------------------------------------

constexpr bool NeedsEscape(uint8_t b) {
  switch (b) {
    case '"':
    case '(':
    case ')':
    case '.':
    case ';':
    case '\\':
    case '@':
    case '$':
      return true;
    default:
      return false;
  }
}

// How each byte of a label is written: 0 as itself, 1 after a backslash, 2 as \DDD.
constexpr std::array<uint8_t, 256> kByteForm = [] {
  // Worked out at compile time. The space and everything below it, and 0x7f and above, become
  // \DDD, so the resulting text is printable ASCII without blanks.
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b <= 0x20 || b >= 0x7f) {
      t[b] = 2;
    } else if (NeedsEscape(static_cast<uint8_t>(b))) {
      t[b] = 1;
    }
  }
  return t;
}();

// Writes the presentation text of one label at `out`; returns the end. At most 4 characters a byte.
char* LabelText(char* out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    switch (kByteForm[b]) {
      case 0:
        *out++ = static_cast<char>(b);
        break;
      case 1:
        *out++ = '\\';
        *out++ = static_cast<char>(b);
        break;
      // Three digits are written even for small values, since the parser expects exactly three:
      // byte 7 becomes \007 and byte 200 becomes \200.
      default:
        *out++ = '\\';
        *out++ = static_cast<char>('0' + b / 100);
        *out++ = static_cast<char>('0' + b / 10 % 10);
        *out++ = static_cast<char>('0' + b % 10);
    }
  }
  return out;
}

// One label of a presentation name: its wire bytes and where its text starts.
struct NameLabels {
  std::array<uint8_t, kMaxNameWire> wire;  // length-prefixed labels, without the final 0
  size_t wire_len = 0;
  // Entry i of both arrays belongs to label i: where it starts in the text, and where its length
  // byte stands in `wire`. A label takes at least two wire bytes and 254 are available, so 127
  // labels is the most there can be. For "a.bc." the text starts are 0 and 2, and so are the wire
  // starts.
  std::array<uint16_t, 128> text_start;
  std::array<uint16_t, 128> wire_start;
  size_t count = 0;
};

// Parses a fully qualified presentation name into wire labels. False when it is not one.
bool ParseName(std::string_view name, NameLabels& out) {
  out.wire_len = 0;
  out.count = 0;
  // The root has no labels: count and wire_len stay 0 and the writer adds just the final zero
  // byte.
  if (name == ".") return true;
  // No wire byte takes more than four characters, so a longer text could not fit anyway. The limit
  // also keeps the text offsets within 16 bits.
  if (name.empty() || name.size() > 4 * kMaxNameWire) return false;
  size_t i = 0;
  while (i < name.size()) {
    if (out.count == out.text_start.size()) return false;
    // The length byte comes before the label but is known only after it, so its place is kept here
    // and filled in once the label is closed.
    size_t len_at = out.wire_len;
    // One byte of the 255 stays reserved for the final zero, which is not stored in `wire`.
    if (len_at + 1 > kMaxNameWire - 1) return false;
    out.text_start[out.count] = static_cast<uint16_t>(i);
    out.wire_start[out.count] = static_cast<uint16_t>(len_at);
    ++out.wire_len;
    size_t n = 0;
    bool closed = false;
    while (i < name.size()) {
      char c = name[i];
      uint8_t b;
      // Only a bare dot ends a label. An escaped one is consumed with its backslash further down
      // and becomes label data.
      if (c == '.') {
        ++i;
        closed = true;
        break;
      }
      if (c == '\\') {
        if (i + 1 >= name.size()) return false;
        char d = name[i + 1];
        // A digit after the backslash starts a three-digit decimal byte, so \065 is 'A' and \256
        // is refused. Any other character after a backslash stands for itself.
        if (d >= '0' && d <= '9') {
          if (i + 3 >= name.size()) return false;
          int v = 0;
          for (int k = 1; k <= 3; ++k) {
            char e = name[i + k];
            if (e < '0' || e > '9') return false;
            v = v * 10 + (e - '0');
          }
          if (v > 255) return false;
          b = static_cast<uint8_t>(v);
          i += 4;
        } else {
          b = static_cast<uint8_t>(d);
          i += 2;
        }
      } else {
        b = static_cast<uint8_t>(c);
        ++i;
      }
      // Checked before the byte is stored, so neither a label of more than 63 bytes nor a name
      // that is too long can write past the array.
      if (++n > kMaxLabel || out.wire_len + 1 > kMaxNameWire - 1) return false;
      out.wire[out.wire_len++] = b;
    }
    // Text that ends without a dot is not fully qualified, and a label without bytes comes from a
    // leading or a doubled dot. Both make the whole name invalid.
    if (!closed || n == 0) return false;
    out.wire[len_at] = static_cast<uint8_t>(n);
    ++out.count;
  }
  return true;
}

// Reads a name at `pos` (moved past it). Pointers may only jump strictly before the previous
// jump's target (first: before the name's start), so a walk always ends.
// `at_message_end`: the span ends where the message ends (not at the end of an rdata).
Status ReadName(std::span<const uint8_t> msg, size_t& pos, std::string& out, bool at_message_end) {
  // Running out of bytes means a cut message only if the span reaches the message's end. Inside an
  // rdata it means that the record's own length is wrong.
  auto past_end = [&](std::string_view what) {
    return at_message_end ? Cut(what) : Malformed(what);
  };
  // A name of at most 255 wire bytes has at most 254 label bytes: its text fits 1016 characters.
  char text[1024];
  char* t = text;
  size_t p = pos;
  // Upper bound for the next pointer's target. It starts at the name's own position and drops to
  // each target taken.
  size_t limit = pos;
  bool jumped = false;
  // Starts at 1 to count the final zero byte. Labels reached through pointers count as well, so
  // the limit applies to the expanded name.
  size_t wire = 1;
  int jumps = 0;
  for (;;) {
    if (p >= msg.size()) return Fail(past_end("name past the end"));
    uint8_t c = msg[p];
    if (c == 0) {
      ++p;
      break;
    }
    // The top two bits give the kind: 00 is a label whose length is in the other six bits, 11 is a
    // pointer, and the remaining two patterns are refused.
    switch (c & 0xC0) {
      case 0x00: {
        if (p + 1 + c > msg.size()) return Fail(past_end("label past the end"));
        wire += 1 + c;
        if (wire > kMaxNameWire) return Fail(Malformed("name longer than 255 bytes"));
        t = LabelText(t, &msg[p + 1], c);
        *t++ = '.';
        p += 1 + c;
        break;
      }
      case 0xC0: {
        if (p + 2 > msg.size()) return Fail(past_end("pointer past the end"));
        // The low 14 bits are an offset from the start of the message. C0 0C, for example, points
        // to 12, the first byte after the header, where the first question's name stands.
        size_t target = (static_cast<size_t>(c & 0x3F) << 8) | msg[p + 1];
        if (target >= limit) return Fail(Malformed("compression pointer does not point back"));
        if (++jumps > kMaxPointers) return Fail(Malformed("too many compression pointers"));
        // In the record the name ends right after its first pointer, however far the walk goes on,
        // so only the first jump sets the position to continue from.
        if (!jumped) {
          pos = p + 2;
          jumped = true;
        }
        limit = target;
        p = target;
        break;
      }
      default:
        return Fail(Malformed("unknown label type"));
    }
  }
  if (!jumped) pos = p;
  // No label was read, so this is the root, whose text is a single dot rather than an empty
  // string.
  if (t == text) *t++ = '.';
  out.assign(text, t);
  return Ok();
}

// ---- reading
// -------------------------------------------------------------------------------------

struct Reader {
  std::span<const uint8_t> msg;  // the whole message (names may point anywhere before)
  size_t pos = 0;
  size_t end = 0;  // reads stop here (the end of the current rdata or of the message)

  // The comparison of pos with end comes first because the subtraction is unsigned and would wrap
  // to a huge count if pos were past end.
  bool Has(size_t n) const { return pos <= end && end - pos >= n; }
  // If the current limit is the message's own end, the bytes ran out. If it is the end of an rdata
  // inside the message, the record contradicts itself.
  Error Short() const { return end == msg.size() ? Cut("short read") : Malformed("short read"); }
  Result<uint8_t> U8() {
    if (!Has(1)) return Fail(Short());
    return msg[pos++];
  }
  Result<uint16_t> U16() {
    if (!Has(2)) return Fail(Short());
    uint16_t v = bytes::LoadBE16(msg.data() + pos);
    pos += 2;
    return v;
  }
  Result<uint32_t> U32() {
    if (!Has(4)) return Fail(Short());
    uint32_t v = bytes::LoadBE32(msg.data() + pos);
    pos += 4;
    return v;
  }
  Status Raw(size_t n, Bytes& out) {
    if (!Has(n)) return Fail(Short());
    out.assign(msg.begin() + pos, msg.begin() + pos + n);
    pos += n;
    return Ok();
  }
  // Works on a copy of the position, since ReadName may move it at a pointer and fail afterwards.
  // The span stops at `end`, so a name cannot run out of its rdata, yet it starts at the message's
  // first byte, so pointers can still reach back to earlier names.
  Status Name(std::string& out) {
    size_t p = pos;
    if (auto s = ReadName(msg.first(end), p, out, end == msg.size()); !s) return s;
    pos = p;
    return Ok();
  }
};

// Unwraps a Result into a new variable or returns its error from the enclosing function. It
// expands to several statements, so it needs a braced block around it, and each name can be used
// once per scope.
#define DNS_TRY(var, expr)                    \
  auto var##_r = (expr);                      \
  if (!var##_r) return Fail(var##_r.error()); \
  auto var = *var##_r
// The same for a Status, which leaves no value behind. The do/while makes it one statement, so it
// can stand wherever a single statement may.
#define DNS_CHECK(expr)                                 \
  do {                                                  \
    if (auto _s = (expr); !_s) return Fail(_s.error()); \
  } while (0)

// Checks the form of one service parameter for reading, for writing and for SvcAlpnIds, so all
// three agree on what is valid. The returned text is a fragment to which the callers add their own
// prefix. Keys without a case here pass with any value.
Status CheckSvcValue(uint16_t key, const Bytes& v) {
  switch (key) {
    case kSvcMandatory:
      if (v.empty() || v.size() % 2 != 0) return Fail("mandatory keys");
      break;
    case kSvcAlpn: {
      if (v.empty()) return Fail("empty alpn");
      size_t i = 0;
      // Steps over ids that each follow a length byte: 02 'h' '2' moves i from 0 to 3. An empty id
      // or one that passes the end is refused, so the loop ends exactly at the value's size.
      while (i < v.size()) {
        size_t n = v[i];
        if (n == 0 || i + 1 + n > v.size()) return Fail("alpn id");
        i += 1 + n;
      }
      break;
    }
    case kSvcNoDefaultAlpn:
      if (!v.empty()) return Fail("no-default-alpn with a value");
      break;
    case kSvcPort:
      if (v.size() != 2) return Fail("port length");
      break;
    case kSvcIpv4Hint:
      if (v.empty() || v.size() % 4 != 0) return Fail("ipv4hint length");
      break;
    case kSvcIpv6Hint:
      if (v.empty() || v.size() % 16 != 0) return Fail("ipv6hint length");
      break;
    default:
      break;
  }
  return Ok();
}

// Expects r.end to stand at the end of this rdata, as ReadSection arranges. It need not use up all
// the bytes, because the caller compares the positions afterwards.
Result<Rdata> ReadRdata(Reader& r, uint16_t type) {
  switch (type) {
    case kTypeA: {
      // The length has to be exactly four: fewer bytes would be read past the rdata, and more
      // would leave some unexplained.
      if (!r.Has(4) || r.end - r.pos != 4) return Fail(Malformed("A rdata is not 4 bytes"));
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &r.msg[r.pos], 4);
      r.pos += 4;
      return A{netip::AddrFrom4(b)};
    }
    case kTypeAAAA: {
      if (!r.Has(16) || r.end - r.pos != 16) return Fail(Malformed("AAAA rdata is not 16 bytes"));
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &r.msg[r.pos], 16);
      r.pos += 16;
      return AAAA{netip::AddrFrom16(b)};
    }
    case kTypeCNAME: {
      CNAME v;
      DNS_CHECK(r.Name(v.target));
      return v;
    }
    case kTypeNS: {
      NS v;
      DNS_CHECK(r.Name(v.host));
      return v;
    }
    case kTypePTR: {
      PTR v;
      DNS_CHECK(r.Name(v.ptr));
      return v;
    }
    case kTypeMX: {
      MX v;
      DNS_TRY(pref, r.U16());
      v.preference = pref;
      DNS_CHECK(r.Name(v.mx));
      return v;
    }
    case kTypeTXT: {
      TXT v;
      // Strings follow one another until the rdata is used up, each behind a one-byte length. An
      // empty rdata gives an empty list.
      while (r.pos < r.end) {
        DNS_TRY(n, r.U8());
        if (!r.Has(n)) return Fail(Malformed("TXT string past the rdata"));
        v.txt.emplace_back(reinterpret_cast<const char*>(r.msg.data() + r.pos), n);
        r.pos += n;
      }
      return v;
    }
    case kTypeSOA: {
      SOA v;
      DNS_CHECK(r.Name(v.ns));
      DNS_CHECK(r.Name(v.mbox));
      // The pointers are listed in wire order, so the order in this list is part of the format and
      // not a matter of taste.
      for (uint32_t* f : {&v.serial, &v.refresh, &v.retry, &v.expire, &v.minttl}) {
        DNS_TRY(x, r.U32());
        *f = x;
      }
      return v;
    }
    case kTypeSRV: {
      SRV v;
      for (uint16_t* f : {&v.priority, &v.weight, &v.port}) {
        DNS_TRY(x, r.U16());
        *f = x;
      }
      DNS_CHECK(r.Name(v.target));
      return v;
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      SVCB v;
      DNS_TRY(prio, r.U16());
      v.priority = prio;
      DNS_CHECK(r.Name(v.target));
      // Starts below the smallest key so that key 0 can come first. Each key must then be greater
      // than the one before, which rules out duplicates as well as disorder.
      int last = -1;
      while (r.pos < r.end) {
        SvcParam p;
        DNS_TRY(key, r.U16());
        DNS_TRY(len, r.U16());
        if (static_cast<int>(key) <= last) return Fail(Malformed("SVCB keys out of order"));
        last = key;
        p.key = key;
        DNS_CHECK(r.Raw(len, p.value));
        if (auto s = CheckSvcValue(key, p.value); !s)
          return Fail(Malformed("SVCB " + s.error().Text()));
        v.params.push_back(std::move(p));
      }
      return v;
    }
    case kTypeOPT: {
      OPT v;
      while (r.pos < r.end) {
        EdnsOption o;
        DNS_TRY(code, r.U16());
        DNS_TRY(len, r.U16());
        o.code = code;
        DNS_CHECK(r.Raw(len, o.data));
        v.options.push_back(std::move(o));
      }
      return v;
    }
    // Types without a case keep their bytes as they are, and WriteRdata puts the same bytes back.
    default: {
      RawRdata v;
      DNS_CHECK(r.Raw(r.end - r.pos, v.data));
      return v;
    }
  }
}

// Reads `count` records and adds each to `out` only when it is complete. After an error `out`
// therefore holds the whole records before it, which is what Unpack returns for a truncated reply.
Status ReadSection(Reader& r, uint16_t count, std::vector<RR>& out) {
  // Every record takes at least 11 bytes: never reserve for more than could be there.
  out.reserve(std::min<size_t>(count, (r.end - r.pos) / 11));
  for (uint16_t i = 0; i < count; ++i) {
    RR rr;
    DNS_CHECK(r.Name(rr.name));
    DNS_TRY(type, r.U16());
    DNS_TRY(cls, r.U16());
    DNS_TRY(ttl, r.U32());
    DNS_TRY(rdlen, r.U16());
    rr.type = type;
    rr.cls = cls;
    rr.ttl = ttl;
    // At this point r.end is still the message's end, so an rdata that does not fit means that the
    // message was cut short.
    if (!r.Has(rdlen)) return Fail(Cut("rdata past the end"));
    // Limits the reads to this record's rdata and puts the old limit back afterwards. After an
    // error the narrowed limit stays, which does no harm because the whole read stops there.
    size_t outer_end = r.end;
    r.end = r.pos + rdlen;
    auto data = ReadRdata(r, type);
    if (!data) return Fail(data.error());
    // Catches a declared length larger than what the type uses, such as an MX record with bytes
    // left after its name.
    if (r.pos != r.end) return Fail(Malformed(TypeString(type) + " rdata length mismatch"));
    r.end = outer_end;
    rr.data = std::move(*data);
    out.push_back(std::move(rr));
  }
  return Ok();
}

// ---- writing
// -------------------------------------------------------------------------------------

// Compression table: name suffixes (presentation text) already written, by their offset. Typical
// messages stay in the small inline table; large ones move on to a hash table.
class Compressor {
 public:
  // `base` is the buffer position where the message starts. Pointers count from there, so it
  // differs from 0 when the buffer already holds other bytes.
  explicit Compressor(size_t base) : base_(base) {}

  // Returns the message offset of an equal suffix, or -1. The comparison is byte by byte, so names
  // that differ only in letter case do not share a pointer. Probing stops at the first empty slot,
  // and one is always there because Add keeps the table at most half full.
  int Find(std::string_view suffix) const {
    if (slots_.empty()) {
      for (size_t i = 0; i < small_used_; ++i)
        if (small_[i].text == suffix) return small_[i].offset;
      return -1;
    }
    size_t mask = slots_.size() - 1;
    for (size_t i = Hash(suffix) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.text.data() == nullptr) return -1;
      if (s.text == suffix) return s.offset;
    }
  }
  // Stores a view, not a copy, so the names of the message have to stay unchanged until packing is
  // done. The caller adds a suffix only after Find has missed it.
  void Add(std::string_view suffix, size_t abs_offset) {
    size_t off = abs_offset - base_;
    // A pointer has 14 bits for the offset, so a suffix that starts at 16384 or later can never be
    // a target.
    if (off >= 0x4000) return;
    Slot slot{suffix, static_cast<uint16_t>(off)};
    if (slots_.empty() && small_used_ < small_.size()) {
      small_[small_used_++] = slot;
      return;
    }
    // The 33rd suffix makes the move: the 32 inline ones go into a table of 128 slots. From then
    // on the inline array is no longer searched.
    if (slots_.empty()) {
      slots_.assign(4 * small_.size(), Slot{});
      for (size_t i = 0; i < small_used_; ++i) Insert(small_[i]);
    }
    // Doubling keeps the table at most half full: with 128 slots the 65th entry makes it grow to
    // 256. The size stays a power of two, which the index mask depends on. The counter is reset
    // because Insert counts every entry again.
    if ((used_ + 1) * 2 > slots_.size()) {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(old.size() * 2, Slot{});
      used_ = 0;
      for (const Slot& o : old)
        if (o.text.data() != nullptr) Insert(o);
    }
    Insert(slot);
  }

 private:
  struct Slot {
    std::string_view text;
    uint16_t offset = 0;
  };
  static size_t Hash(std::string_view s) {
    size_t h = 1469598103934665603ull;
    for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h;
  }
  // Takes the first free slot from the hash position onwards. It needs at least one free slot to
  // end and does not look for an equal text.
  void Insert(const Slot& slot) {
    size_t mask = slots_.size() - 1;
    size_t i = Hash(slot.text) & mask;
    while (slots_[i].text.data() != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
    ++used_;
  }

  size_t base_;
  std::array<Slot, 32> small_;
  size_t small_used_ = 0;
  std::vector<Slot> slots_;
  // Counts the entries of the hash table only. The inline array has its own counter.
  size_t used_ = 0;
};

class Writer {
 public:
  // Takes the buffer's current size as the start of the message, so the Writer has to be created
  // before the first byte of the header is appended.
  Writer(Bytes& out) : out_(out), base_(out.size()), comp_(out.size()) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { bytes::AppendBE16(out_, v); }
  void U32(uint32_t v) { bytes::AppendBE32(out_, v); }
  void Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  size_t Size() const { return out_.size(); }
  // `at` is a position in the whole buffer as Size() returns it, not an offset from the start of
  // the message.
  void Put16At(size_t at, uint16_t v) { bytes::StoreBE16(out_.data() + at, v); }

  Status Name(const std::string& name, bool compress) {
    NameLabels labels;
    if (!ParseName(name, labels)) return Fail(PackError("bad name \"" + name + "\""));
    for (size_t i = 0; i < labels.count; ++i) {
      std::string_view suffix = std::string_view(name).substr(labels.text_start[i]);
      if (compress) {
        if (int off = comp_.Find(suffix); off >= 0) {
          // The pointer replaces the rest of the name, its final zero byte included, hence the
          // early return.
          U16(static_cast<uint16_t>(0xC000 | off));
          return Ok();
        }
        // Recorded before the label is written, while the buffer's size is still the position of
        // its length byte.
        comp_.Add(suffix, out_.size());
      }
      size_t from = labels.wire_start[i];
      size_t to = i + 1 < labels.count ? labels.wire_start[i + 1] : labels.wire_len;
      Raw(std::span<const uint8_t>(labels.wire.data() + from, to - from));
    }
    U8(0);
    return Ok();
  }

 private:
  Bytes& out_;
  size_t base_;
  Compressor comp_;
};

// Gives null when the record holds another kind of data than T, which WriteRdata reports as a
// mismatch with the record's type.
template <class T>
const T* Get(const RR& rr) {
  return std::get_if<T>(&rr.data);
}

// Raw data is written unchanged whatever the type says, which lets types without a case of their
// own pass through. Otherwise the data held has to match rr.type. An error may leave half a record
// behind, which AppendPack removes.
Status WriteRdata(Writer& w, const RR& rr) {
  if (auto* raw = Get<RawRdata>(rr)) {
    w.Raw(raw->data);
    return Ok();
  }
  auto mismatch = [&] { return Fail(PackError("rdata does not fit type " + TypeString(rr.type))); };
  switch (rr.type) {
    case kTypeA: {
      auto* v = Get<A>(rr);
      if (!v) return mismatch();
      // An IPv4-mapped IPv6 address is accepted and written as its four IPv4 bytes.
      netip::Addr a = v->addr.Unmap();
      if (!a.Is4()) return Fail(PackError("A record without an IPv4 address"));
      auto b = a.As4();
      w.Raw(b);
      return Ok();
    }
    case kTypeAAAA: {
      auto* v = Get<AAAA>(rr);
      if (!v) return mismatch();
      if (!v->addr.IsValid()) return Fail(PackError("AAAA record without an address"));
      auto b = v->addr.As16();
      w.Raw(b);
      return Ok();
    }
    case kTypeCNAME:
      if (auto* v = Get<CNAME>(rr)) return w.Name(v->target, true);
      return mismatch();
    case kTypeNS:
      if (auto* v = Get<NS>(rr)) return w.Name(v->host, true);
      return mismatch();
    case kTypePTR:
      if (auto* v = Get<PTR>(rr)) return w.Name(v->ptr, true);
      return mismatch();
    case kTypeMX: {
      auto* v = Get<MX>(rr);
      if (!v) return mismatch();
      w.U16(v->preference);
      return w.Name(v->mx, true);
    }
    case kTypeTXT: {
      auto* v = Get<TXT>(rr);
      if (!v) return mismatch();
      for (const auto& s : v->txt) {
        if (s.size() > 255) return Fail(PackError("TXT string longer than 255 bytes"));
        w.U8(static_cast<uint8_t>(s.size()));
        w.Raw(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      }
      return Ok();
    }
    case kTypeSOA: {
      auto* v = Get<SOA>(rr);
      if (!v) return mismatch();
      DNS_CHECK(w.Name(v->ns, true));
      DNS_CHECK(w.Name(v->mbox, true));
      for (uint32_t f : {v->serial, v->refresh, v->retry, v->expire, v->minttl}) w.U32(f);
      return Ok();
    }
    case kTypeSRV: {
      auto* v = Get<SRV>(rr);
      if (!v) return mismatch();
      w.U16(v->priority);
      w.U16(v->weight);
      w.U16(v->port);
      // The target is written in full, like that of SVCB and HTTPS below, while the name types
      // above may use pointers.
      return w.Name(v->target, false);
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      auto* v = Get<SVCB>(rr);
      if (!v) return mismatch();
      w.U16(v->priority);
      DNS_CHECK(w.Name(v->target, false));
      int last = -1;
      for (const auto& p : v->params) {
        // The same ascending rule as in reading, so a message packed here is not refused by Unpack
        // for its key order. Parameters have to be sorted by the caller.
        if (static_cast<int>(p.key) <= last) return Fail(PackError("SVCB keys out of order"));
        last = p.key;
        if (auto s = CheckSvcValue(p.key, p.value); !s)
          return Fail(PackError("SVCB " + s.error().Text()));
        if (p.value.size() > 0xFFFF) return Fail(PackError("SVCB value too long"));
        w.U16(p.key);
        w.U16(static_cast<uint16_t>(p.value.size()));
        w.Raw(p.value);
      }
      return Ok();
    }
    case kTypeOPT: {
      auto* v = Get<OPT>(rr);
      if (!v) return mismatch();
      for (const auto& o : v->options) {
        if (o.data.size() > 0xFFFF) return Fail(PackError("EDNS option too long"));
        w.U16(o.code);
        w.U16(static_cast<uint16_t>(o.data.size()));
        w.Raw(o.data);
      }
      return Ok();
    }
    default:
      return mismatch();
  }
}

Status WriteRR(Writer& w, const RR& rr) {
  DNS_CHECK(w.Name(rr.name, true));
  w.U16(rr.type);
  w.U16(rr.cls);
  w.U32(rr.ttl);
  // How long the rdata becomes depends on how far its names are compressed, so a zero holds the
  // place and is overwritten after the data is written. The 2 taken off below is this field
  // itself.
  size_t len_at = w.Size();
  w.U16(0);
  DNS_CHECK(WriteRdata(w, rr));
  size_t len = w.Size() - len_at - 2;
  if (len > 0xFFFF) return Fail(PackError("rdata longer than 65535 bytes"));
  w.Put16At(len_at, static_cast<uint16_t>(len));
  return Ok();
}

}  // namespace

// ---- public
// --------------------------------------------------------------------------------------

std::string TypeString(uint16_t type) {
  // Numbers missing from the table get a generic form, so type 65280 reads TYPE65280.
  if (const char* t = Find(kTypes, type)) return t;
  return "TYPE" + std::to_string(type);
}

std::string ClassString(uint16_t cls) {
  if (const char* t = Find(kClasses, cls)) return t;
  return "CLASS" + std::to_string(cls);
}

std::string RcodeString(uint16_t rcode) {
  if (const char* t = Find(kRcodes, rcode)) return t;
  return "RCODE" + std::to_string(rcode);
}

// Searches only the part of the table before the query-only types, so it is false for ANY or AXFR
// although TypeString can name them.
bool IsKnownType(uint16_t type) { return Find(kTypes, type, kFirstQueryOnly) != nullptr; }

std::string Question::String() const {
  return name + " " + ClassString(cls) + " " + TypeString(type);
}

const Error& ErrMalformed() {
  static const Error e = Error::New("dns: malformed message");
  return e;
}

const Error& ErrId() {
  static const Error e = Error::New("dns: id mismatch");
  return e;
}

// Takes the id from OpenSSL's random generator, so it cannot be foretold from earlier ones. If the
// generator fails this throws, rather than going on with bytes that were never filled.
uint16_t RandomId() {
  uint8_t b[2];
  if (RAND_bytes(b, 2) != 1) throw std::runtime_error("RAND_bytes failed");
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// Finds the first OPT record, or null without one. The pointer leads into `additional` and is
// valid only until that vector changes.
RR* Msg::Opt() {
  for (auto& rr : additional)
    if (rr.type == kTypeOPT) return &rr;
  return nullptr;
}

// The cast is harmless because the other overload only searches, and the result is const again.
const RR* Msg::Opt() const { return const_cast<Msg*>(this)->Opt(); }

// Replaces all questions by one and draws a new id. The record sections and the other header flags
// stay as they were, so start from an empty message for a plain query.
void Msg::SetQuestion(std::string name, uint16_t type) {
  header.id = RandomId();
  header.recursion_desired = true;
  questions.assign(1, Question{std::move(name), type, kClassINET});
}

// Fills in the header and the first question but leaves the record sections alone. The request
// must be a different message, because `questions` is cleared before the request's are read.
void Msg::SetReply(const Msg& request) {
  header.id = request.header.id;
  header.response = true;
  header.opcode = request.header.opcode;
  // Only a standard query passes these two flags on. For other opcodes they keep the values this
  // message had.
  if (header.opcode == kOpcodeQuery) {
    header.recursion_desired = request.header.recursion_desired;
    header.checking_disabled = request.header.checking_disabled;
  }
  header.rcode = kRcodeSuccess;
  questions.clear();
  if (!request.questions.empty()) questions.push_back(request.questions.front());
}

// Appends behind whatever `out` already holds and on failure cuts it back to that point, so the
// caller never sees half a message. The limits of the header fields are checked before the first
// byte is written.
Status AppendPack(const Msg& m, Bytes& out) {
  const Header& h = m.header;
  if (h.opcode > 15) return Fail(PackError("opcode above 15"));
  if (h.rcode > 15) return Fail(PackError("rcode above 15"));
  for (size_t n : {m.questions.size(), m.answers.size(), m.authority.size(), m.additional.size()})
    if (n > 0xFFFF) return Fail(PackError("more than 65535 entries in a section"));
  size_t start = out.size();
  Writer w(out);
  w.U16(h.id);
  // The opcode takes bits 11 to 14 and the rcode the lowest four. A query that only asks for
  // recursion gives 0x0100, and a successful reply with both recursion flags set gives 0x8180.
  uint16_t flags = static_cast<uint16_t>(
      (h.response ? 0x8000 : 0) | (h.opcode & 0xF) << 11 | (h.authoritative ? 0x0400 : 0) |
      (h.truncated ? 0x0200 : 0) | (h.recursion_desired ? 0x0100 : 0) |
      (h.recursion_available ? 0x0080 : 0) | (h.zero ? 0x0040 : 0) |
      (h.authenticated_data ? 0x0020 : 0) | (h.checking_disabled ? 0x0010 : 0) | (h.rcode & 0xF));
  w.U16(flags);
  w.U16(static_cast<uint16_t>(m.questions.size()));
  w.U16(static_cast<uint16_t>(m.answers.size()));
  w.U16(static_cast<uint16_t>(m.authority.size()));
  w.U16(static_cast<uint16_t>(m.additional.size()));
  auto fail = [&](Status s) {
    out.resize(start);
    return s;
  };
  for (const auto& q : m.questions) {
    if (auto s = w.Name(q.name, true); !s) return fail(s);
    w.U16(q.type);
    w.U16(q.cls);
  }
  for (const auto* sec : {&m.answers, &m.authority, &m.additional})
    for (const auto& rr : *sec)
      if (auto s = WriteRR(w, rr); !s) return fail(s);
  if (out.size() - start > 0xFFFF) return fail(Fail(PackError("message longer than 65535 bytes")));
  return Ok();
}

Result<Bytes> Pack(const Msg& m) {
  Bytes out;
  out.reserve(512);
  if (auto s = AppendPack(m, out); !s) return Fail(s.error());
  return out;
}

Result<Msg> Unpack(std::span<const uint8_t> wire) {
  // This check is what allows the six header reads below to use their results without looking for
  // an error.
  if (wire.size() < kHeaderLen) return Fail(Malformed("shorter than a header"));
  if (wire.size() > 0xFFFF) return Fail(Malformed("longer than 65535 bytes"));
  Reader r{wire, 0, wire.size()};
  Msg m;
  Header& h = m.header;
  h.id = *r.U16();
  uint16_t flags = *r.U16();
  h.response = flags & 0x8000;
  h.opcode = static_cast<uint8_t>(flags >> 11 & 0xF);
  h.authoritative = flags & 0x0400;
  h.truncated = flags & 0x0200;
  h.recursion_desired = flags & 0x0100;
  h.recursion_available = flags & 0x0080;
  h.zero = flags & 0x0040;
  h.authenticated_data = flags & 0x0020;
  h.checking_disabled = flags & 0x0010;
  h.rcode = static_cast<uint8_t>(flags & 0xF);
  // The four initialisers run from left to right, so the counts are taken in wire order.
  uint16_t qd = *r.U16(), an = *r.U16(), ns = *r.U16(), ar = *r.U16();
  // The checking macros return from the function around them. Inside a lambda they end only the
  // reading, so that the code below can still decide about a truncated message.
  auto body = [&]() -> Status {
    // A question takes at least 5 bytes, one for the root name and four for type and class, so a
    // false count cannot cause a large allocation.
    m.questions.reserve(std::min<size_t>(qd, (r.end - r.pos) / 5));
    for (uint16_t i = 0; i < qd; ++i) {
      Question q;
      DNS_CHECK(r.Name(q.name));
      DNS_TRY(type, r.U16());
      DNS_TRY(cls, r.U16());
      q.type = type;
      q.cls = cls;
      m.questions.push_back(std::move(q));
    }
    DNS_CHECK(ReadSection(r, an, m.answers));
    DNS_CHECK(ReadSection(r, ns, m.authority));
    DNS_CHECK(ReadSection(r, ar, m.additional));
    if (r.pos != wire.size()) return Fail(Malformed("bytes after the last record"));
    return Ok();
  };
  if (auto s = body(); !s) {
    // A truncated reply keeps the whole records it carries; its TC flag is what counts.
    if (h.truncated && Is(s.error(), ErrCut())) return m;
    return Fail(s.error());
  }
  return m;
}

bool IsFqdn(std::string_view name) {
  NameLabels labels;
  return ParseName(name, labels);
}

std::string Fqdn(std::string_view name) {
  std::string s(name);
  // A trailing dot counts only when it is not escaped (an odd run of backslashes before it).
  size_t backslashes = 0;
  // Counts the backslashes directly before the last character. In `a\.` there is one, so the dot
  // belongs to the label and another is added. In `a\\.` the two form an escaped backslash and the
  // dot is already the closing one. An empty name becomes the root.
  for (size_t i = s.size(); i >= 2 && s[i - 2] == '\\'; --i) ++backslashes;
  if (s.empty() || s.back() != '.' || backslashes % 2 == 1) s.push_back('.');
  return s;
}

// The option holds two bytes of family, the two prefix lengths and then only as many address bytes
// as the source prefix needs. The address comes back at full length, with zeros for the bytes that
// were not sent.
Result<ClientSubnet> ParseClientSubnet(const EdnsOption& opt) {
  if (opt.code != kEdnsClientSubnet) return Fail("dns: not a client-subnet option");
  const Bytes& d = opt.data;
  if (d.size() < 4) return Fail(Malformed("client-subnet option too short"));
  ClientSubnet e;
  e.family = static_cast<uint16_t>(d[0] << 8 | d[1]);
  e.source_prefix = d[2];
  e.scope_prefix = d[3];
  size_t addr_len = e.family == 1 ? 4 : e.family == 2 ? 16 : 0;
  if (addr_len == 0) return Fail(Malformed("client-subnet family"));
  if (e.source_prefix > addr_len * 8 || e.scope_prefix > addr_len * 8)
    return Fail(Malformed("client-subnet prefix length"));
  size_t n = d.size() - 4;
  // Rounds the prefix up to whole bytes: /24 and /20 both need 3, and /0 needs none. Because the
  // prefix was checked against the family, this also keeps the copy below within the 16-byte
  // array.
  if (n != (e.source_prefix + 7u) / 8) return Fail(Malformed("client-subnet address length"));
  std::array<uint8_t, 16> b{};
  std::copy(d.begin() + 4, d.end(), b.begin());
  if (addr_len == 4) {
    e.address = netip::AddrFrom4({b[0], b[1], b[2], b[3]});
  } else {
    e.address = netip::AddrFrom16(b);
  }
  return e;
}

Result<EdnsOption> ClientSubnetOption(const ClientSubnet& ecs) {
  size_t addr_len = ecs.family == 1 ? 4 : ecs.family == 2 ? 16 : 0;
  if (addr_len == 0) return Fail("dns: client-subnet family must be 1 or 2");
  if (ecs.source_prefix > addr_len * 8 || ecs.scope_prefix > addr_len * 8)
    return Fail("dns: client-subnet prefix longer than the address");
  std::array<uint8_t, 16> b{};
  if (addr_len == 4) {
    if (!ecs.address.Is4()) return Fail("dns: client-subnet family 1 needs an IPv4 address");
    auto a = ecs.address.As4();
    std::copy(a.begin(), a.end(), b.begin());
  } else {
    if (!ecs.address.IsValid()) return Fail("dns: client-subnet without an address");
    b = ecs.address.As16();
  }
  size_t n = (ecs.source_prefix + 7u) / 8;
  if (ecs.source_prefix % 8 != 0)
    b[n - 1] &= static_cast<uint8_t>(0xFF << (8 - ecs.source_prefix % 8));
  EdnsOption o{kEdnsClientSubnet, {}};
  o.data = {static_cast<uint8_t>(ecs.family >> 8), static_cast<uint8_t>(ecs.family),
            ecs.source_prefix, ecs.scope_prefix};
  o.data.insert(o.data.end(), b.begin(), b.begin() + n);
  return o;
}

// Puts a length byte in front of each id, so {"h2"} becomes 02 68 32. An id has to have 1 to 255
// bytes to fit that length. An empty list or an empty id gives a value that CheckSvcValue refuses
// when the record is packed.
SvcParam SvcAlpnParam(const std::vector<std::string>& ids) {
  SvcParam p{kSvcAlpn, {}};
  for (const auto& id : ids) {
    p.value.push_back(static_cast<uint8_t>(id.size()));
    p.value.insert(p.value.end(), id.begin(), id.end());
  }
  return p;
}

// Checks the value as an ALPN list first, whatever the key says, and returns no ids if it is
// malformed. The loop relies on that check and tests no bounds of its own.
std::vector<std::string> SvcAlpnIds(const SvcParam& p) {
  std::vector<std::string> ids;
  if (!CheckSvcValue(kSvcAlpn, p.value)) return ids;
  for (size_t i = 0; i < p.value.size();) {
    size_t n = p.value[i];
    ids.emplace_back(reinterpret_cast<const char*>(&p.value[i + 1]), n);
    i += 1 + n;
  }
  return ids;
}

}  // namespace orvane::dns
