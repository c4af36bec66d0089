// The small closed kinds the whole engine shares and their words.
//
// Each kind is an integer with a fixed word table. String() gives the word, or the table's
// fallback for a value outside it, so a kind read from anywhere can always be printed. Kinds that
// configuration sets can be read back with UnmarshalText, which lower-cases the text first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace orvane::constant {

// The kinds that grow with every protocol or rule are declared here without their values, so that
// a record can hold one (a fixed underlying type makes it complete): adding a word rebuilds only
// the code that names words, which includes adapter_type.h, rule_type.h or inbound_type.h.
// Kind of outbound adapter (constant/adapter_type.h).
enum class AdapterType : int64_t;
// Kind of routing rule (constant/rule_type.h).
enum class RuleType : int64_t;
// Kind of inbound that accepted a connection (constant/inbound_type.h).
enum class Type : int64_t;

// Transport of a flow; kAllNet is used by rules and sniffers that accept both.
enum class NetWork : int64_t { kTCP, kUDP, kAllNet };

// SOCKS-style address type.
enum class AddrType : uint8_t { kIPv4 = 1, kDomainName = 3, kIPv6 = 4 };

// How a destination address relates to a name. kHosts only arises inside the engine (an address
// taken from the hosts table) and cannot be configured.
enum class DNSMode : int64_t { kNormal, kFakeIP, kMapping, kHosts };

// IP version preference.
enum class DNSPrefer : int64_t { kDualStack, kIPv4Only, kIPv6Only, kIPv4Prefer, kIPv6Prefer };

// How the fake-IP filter list is read.
enum class FilterMode : int64_t { kBlackList, kWhiteList, kRule };

// User-space network stack of the TUN listener.
enum class TUNStack : int64_t { kGvisor, kSystem, kMixed };

// ALPN words of the HTTP versions.
using HTTPVersion = std::string;
inline constexpr std::string_view kHTTPVersion11 = "http/1.1";
inline constexpr std::string_view kHTTPVersion2 = "h2";
inline constexpr std::string_view kHTTPVersion3 = "h3";

std::string_view String(AdapterType t);  // fallback "Unknown"
std::string_view String(RuleType t);     // fallback "Unknown"
std::string_view String(Type t);         // fallback "Unknown"
std::string_view String(NetWork n);      // fallback "invalid"
std::string_view String(AddrType t);     // fallback "Unknown"
std::string_view String(DNSMode m);      // fallback "unknown"
std::string_view String(DNSPrefer p);    // fallback "dual"
std::string_view String(FilterMode m);   // fallback "unknown"
std::string_view String(TUNStack s);     // fallback "unknown"

// The JSON forms: the word as a JSON string.
std::string MarshalJSON(Type t);
std::string MarshalJSON(NetWork n);

// The text forms used in JSON and YAML: the word.
std::string MarshalText(DNSMode m);
std::string MarshalText(DNSPrefer p);
std::string MarshalText(FilterMode m);
std::string MarshalText(TUNStack s);

// Parsing configuration words: the text is lower-cased, then looked up. On failure `out` is left
// as it was. DNSMode and FilterMode fail with "invalid mode", TUNStack with "invalid tun stack";
// DNSPrefer never fails and gives kDualStack for any unknown word.
Status UnmarshalText(std::string_view text, DNSMode& out);
Status UnmarshalText(std::string_view text, DNSPrefer& out);
Status UnmarshalText(std::string_view text, FilterMode& out);
Status UnmarshalText(std::string_view text, TUNStack& out);

// ParseType maps an upper-case inbound word ("SOCKS5", "TUN", ...) to its kind; the comparison is
// exact, so callers upper-case first. Unknown words fail with "unknown type: <word>".
Result<Type> ParseType(std::string_view word);

}  // namespace orvane::constant
