// DNS messages (RFC 1035 and its successors): the in-memory form, the wire codec and the few
// operations on whole messages that resolvers and servers share.
//
// Names are held in presentation form, fully qualified ("www.example.com.", the root is "."):
// label bytes outside printable ASCII and the characters `"().;\@$` are escaped (\DDD or \X), so
// the text is one-to-one with the wire labels and keeps their letter case.
//
// Unpack treats its input as hostile: every length and count is checked against the bytes that
// are there, compression pointers must point strictly backwards (each jump before the last), a
// name is at most 255 bytes on the wire and a label at most 63, and the known record kinds must
// fill their rdata exactly. Pack compresses owner names and the names inside the record kinds of
// RFC 1035; names inside SRV and SVCB/HTTPS records are never compressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace orvane::dns {

// Record types. Any 16-bit number is a type; these are the ones that have a structure here.
inline constexpr uint16_t kTypeNone = 0;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeANY = 255;

inline constexpr uint16_t kClassINET = 1;
inline constexpr uint16_t kClassCHAOS = 3;
inline constexpr uint16_t kClassANY = 255;

inline constexpr uint8_t kOpcodeQuery = 0;

inline constexpr uint8_t kRcodeSuccess = 0;
inline constexpr uint8_t kRcodeFormatError = 1;
inline constexpr uint8_t kRcodeServerFailure = 2;
inline constexpr uint8_t kRcodeNameError = 3;
inline constexpr uint8_t kRcodeNotImplemented = 4;
inline constexpr uint8_t kRcodeRefused = 5;

// EDNS0 option codes and SVCB parameter keys used by the engine.
// The DO bit in an OPT record's TTL.
inline constexpr uint32_t kEdnsDo = 0x8000;
inline constexpr uint16_t kEdnsClientSubnet = 8;
inline constexpr uint16_t kSvcMandatory = 0;
inline constexpr uint16_t kSvcAlpn = 1;
inline constexpr uint16_t kSvcNoDefaultAlpn = 2;
inline constexpr uint16_t kSvcPort = 3;
inline constexpr uint16_t kSvcIpv4Hint = 4;
inline constexpr uint16_t kSvcEch = 5;
inline constexpr uint16_t kSvcIpv6Hint = 6;

// Mnemonics: "AAAA", "TYPE65280"; "IN", "CLASS7"; "SERVFAIL", "RCODE12".
std::string TypeString(uint16_t type);
std::string ClassString(uint16_t cls);
std::string RcodeString(uint16_t rcode);
// Whether the type is a record type this library names (query-only types such as ANY are not).
bool IsKnownType(uint16_t type);

using Bytes = std::vector<uint8_t>;

// Rdata of the record kinds the engine reads or writes; RawRdata keeps every other kind as it came.
struct RawRdata {
  Bytes data;
  friend bool operator==(const RawRdata&, const RawRdata&) = default;
};
struct A {
  netip::Addr addr;
  friend bool operator==(const A&, const A&) = default;
};
struct AAAA {
  netip::Addr addr;
  friend bool operator==(const AAAA&, const AAAA&) = default;
};
struct CNAME {
  std::string target;
  friend bool operator==(const CNAME&, const CNAME&) = default;
};
struct NS {
  std::string host;
  friend bool operator==(const NS&, const NS&) = default;
};
struct PTR {
  std::string ptr;
  friend bool operator==(const PTR&, const PTR&) = default;
};
struct MX {
  uint16_t preference = 0;
  std::string mx;
  friend bool operator==(const MX&, const MX&) = default;
};
struct TXT {
  std::vector<std::string> txt;  // character strings, each at most 255 bytes
  friend bool operator==(const TXT&, const TXT&) = default;
};
struct SOA {
  std::string ns;
  std::string mbox;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minttl = 0;
  friend bool operator==(const SOA&, const SOA&) = default;
};
struct SRV {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
  friend bool operator==(const SRV&, const SRV&) = default;
};
// One SVCB/HTTPS parameter in its wire form. Values of the keys RFC 9460 defines are checked on
// both Pack and Unpack (alpn ids, hint lengths, port size, …); other keys are opaque.
struct SvcParam {
  uint16_t key = 0;
  Bytes value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};
// SVCB and HTTPS share this rdata; parameters are kept in strictly increasing key order.
struct SVCB {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;
  friend bool operator==(const SVCB&, const SVCB&) = default;
};
struct EdnsOption {
  uint16_t code = 0;
  Bytes data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};
// OPT pseudo-record: the record's class is the advertised UDP size, its TTL holds the extended
// rcode (bits 24-31), the version (16-23) and the flags (the DO bit is 0x8000).
struct OPT {
  std::vector<EdnsOption> options;
  friend bool operator==(const OPT&, const OPT&) = default;
};

using Rdata = std::variant<RawRdata, A, AAAA, CNAME, NS, PTR, MX, TXT, SOA, SRV, SVCB, OPT>;

struct RR {
  std::string name = ".";
  uint16_t type = kTypeNone;
  uint16_t cls = kClassINET;
  uint32_t ttl = 0;
  Rdata data;  // the alternative must fit `type` (RawRdata fits any type)
  friend bool operator==(const RR&, const RR&) = default;
};

struct Question {
  std::string name;
  uint16_t type = kTypeNone;
  uint16_t cls = kClassINET;
  // "example.com. IN A": name as asked, class and type mnemonics; one text per question.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // the header's 4 bits; the extended bits stay in the OPT record's TTL
  friend bool operator==(const Header&, const Header&) = default;
};

struct Msg {
  Header header;
  std::vector<Question> questions;
  std::vector<RR> answers;
  std::vector<RR> authority;
  std::vector<RR> additional;

  // The OPT record of the additional section, or null.
  RR* Opt();
  const RR* Opt() const;
  // A query for one question of class IN with a fresh random id and recursion desired.
  void SetQuestion(std::string name, uint16_t type);
  // Makes this message a reply to `request`: its id, the response flag, its opcode and, for a
  // QUERY, its recursion-desired and checking-disabled flags; its first question only; rcode
  // NOERROR. Other header flags and the record sections are left as they are.
  void SetReply(const Msg& request);

  friend bool operator==(const Msg&, const Msg&) = default;
};

// Wire codec. AppendPack writes after what `out` already holds (a TCP length prefix, say);
// compression offsets count from the message's first byte.
Result<Bytes> Pack(const Msg& m);
Status AppendPack(const Msg& m, Bytes& out);
Result<Msg> Unpack(std::span<const uint8_t> wire);

// Every Unpack failure wraps ErrMalformed; a reply whose id is not the query's is ErrId.
const Error& ErrMalformed();
const Error& ErrId();

// A random 16-bit message id from the system's cryptographic generator.
uint16_t RandomId();

// Name helpers on presentation form.
// Whether the name is valid presentation text of a fully qualified name (labels ≤ 63, ≤ 255
// bytes on the wire).
bool IsFqdn(std::string_view name);
// The name with a trailing dot added when it has none.
std::string Fqdn(std::string_view name);

// EDNS0 client subnet (RFC 7871). On the wire the address is cut to the source prefix length
// rounded up to whole bytes, host bits cleared.
struct ClientSubnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  netip::Addr address;
};
Result<ClientSubnet> ParseClientSubnet(const EdnsOption& opt);
Result<EdnsOption> ClientSubnetOption(const ClientSubnet& ecs);

// SVCB parameter values.
SvcParam SvcAlpnParam(const std::vector<std::string>& ids);
// The protocol ids of an alpn value (empty when the value is malformed).
std::vector<std::string> SvcAlpnIds(const SvcParam& p);

}  // namespace orvane::dns
