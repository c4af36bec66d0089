// Application-side records of what the core reports: proxy groups, tracked connections, log
// lines, traffic samples and the public-IP check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/common.h"
#include "app/models/codec.h"
#include "app/models/patch.h"

namespace velora::models {

// The text lists below match these members by position. A new type also needs an entry in
// groupTypeValueList and a branch in parseGroupType, or its own written text would not read back.
enum class GroupType { Selector, URLTest, Fallback, LoadBalance, Relay };
VELORA_ENUM_TEXTS(GroupType, VELORA_LIST("Selector", "URLTest", "Fallback", "LoadBalance", "Relay"),
                  VELORA_LIST("select", "url-test", "fallback", "load-balance", "relay"));

// parse of GroupType: the core's or the database's type text, compared after lower-casing.
Result<GroupType> parseGroupType(std::string_view text);
bool isComputedSelected(GroupType t);
const std::vector<std::string>& groupTypeValueList();

// Writing and text() use different spellings, and read() accepts both because it goes through
// parseGroupType. The specialization has to be visible before a descriptor uses a GroupType field.
template <>
struct Codec<GroupType> : Codec<std::string> {
  static void write(JsonWriter& w, GroupType v) { w.string(enumText(v)); }
  static Result<GroupType> read(const json::value& v) {
    // A value that is not a string gives a type error here; a string that names no known type
    // fails in parseGroupType instead.
    if (!v.is_string()) return Fail(typeError("String", v));
    return parseGroupType(v.get_string());
  }
  static void text(std::string& out, GroupType v) { out += enumString(v); }
  static Error missing() { return Error::New("A value must be provided for type"); }
};

struct Proxy {
  std::string name;
  std::string type;
  std::optional<std::string> now;

  static const RecordDesc<Proxy>& descriptor();
  bool operator==(const Proxy& o) const { return recordEqual(*this, o); }
};

struct Group {
  GroupType type = GroupType::Selector;
  std::vector<Proxy> all;
  // Absent and empty mean the same to getCurrentSelectedName: no member is reported.
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  static const RecordDesc<Group>& descriptor();
  bool operator==(const Group& o) const { return recordEqual(*this, o); }
};
std::string getCurrentSelectedName(const Group& g, std::string_view proposed);
// The result points into the given vector, or is null when no name matches. It must not be kept
// past a change to the vector or its end of life.
const Group* getGroup(const std::vector<Group>& groups, std::string_view name);

struct DelayState {
  // The sign carries the state: above 0 is a measured delay, 0 is untested and below 0 is failed.
  int64_t delay = 0;
  bool group = false;
};
// Measured delays first (fastest first), then untested, then failed ones.
int compareTo(const DelayState& a, const DelayState& b);

struct Metadata {
  int64_t uid = 0;
  std::string network;
  std::string sourceIP;
  // Ports are held as text, like the addresses, so numeric use needs a conversion.
  std::string sourcePort;
  std::string destinationIP;
  std::string destinationPort;
  std::string host;
  std::optional<DnsMode> dnsMode;
  std::string process;
  std::string processPath;
  std::string remoteDestination;
  std::vector<std::string> sourceGeoIP;
  std::vector<std::string> destinationGeoIP;
  std::string destinationIPASN;
  std::string sourceIPASN;
  std::string specialRules;
  std::string specialProxy;

  static const RecordDesc<Metadata>& descriptor();
  bool operator==(const Metadata& o) const { return recordEqual(*this, o); }
};

struct TrackerInfo {
  std::string id;
  int64_t upload = 0;
  int64_t download = 0;
  DateTime start{};
  Metadata metadata;
  std::vector<std::string> chains;
  std::string rule;
  std::string rulePayload;
  // An absent speed stays distinct from a speed of 0.
  std::optional<int64_t> downloadSpeed;
  std::optional<int64_t> uploadSpeed;

  static const RecordDesc<TrackerInfo>& descriptor();
  bool operator==(const TrackerInfo& o) const { return recordEqual(*this, o); }
};

struct Log {
  LogLevel logLevel = LogLevel::info;
  std::string payload;
  // Already formatted for display. Reading through the descriptor alone leaves it empty, so pushed
  // messages should go through fromJson.
  std::string dateTime;

  static const RecordDesc<Log>& descriptor();
  bool operator==(const Log& o) const { return recordEqual(*this, o); }
  // A line of the application itself, at level info, stamped now.
  static Log app(std::string_view payload);
  // Reads a pushed log message; the shown time is the time of arrival.
  static Result<Log> fromJson(const json::value& v);
};

struct Traffic {
  double up = 0;
  double down = 0;

  static const RecordDesc<Traffic>& descriptor();
  bool operator==(const Traffic& o) const { return recordEqual(*this, o); }
};
// Adds both directions into one figure, so 100 up and 400 down give 500.
inline double speed(const Traffic& t) { return t.up + t.down; }
// "↑ 0B/s   ↓ 1.5KB/s".
std::string speedText(const Traffic& t);

// Has no descriptor, because the key names differ between the services that answer; the four
// readers below each expect one pair of keys.
struct IpInfo {
  std::string ip;
  std::string countryCode;
  bool operator==(const IpInfo&) const = default;
};
// Each reader's name tells the keys it looks for, here "ip" and "country".
Result<IpInfo> ipInfoFromIpCountryJson(const json::value& v);
Result<IpInfo> ipInfoFromIpCountryCodeJson(const json::value& v);
Result<IpInfo> ipInfoFromQueryJson(const json::value& v);
Result<IpInfo> ipInfoFromIpCcJson(const json::value& v);

}  // namespace velora::models
