/*
 * Describes the core's records to the JSON layer through one static field table per record, and
 * holds the rules for group types, the selected member and the ordering of delays. A table names a
 * special codec where the plain one does not fit: the Required types change just the error for a
 * missing value, and ArrivalTime ignores the input. Log::fromJson therefore works in two steps,
 * the table reading first and the time stamp after it. The public-IP readers use no table and
 * share one helper instead.
 */
#include "app/models/core_records.h"

#include <algorithm>

namespace velora::models {

namespace {
// Reading and writing are inherited from Codec<std::string>. The static missing() hides the
// inherited one, which works because the type itself is passed to field<> as a template argument.
struct RequiredString : Codec<std::string> {
  static Error missing() { return Error::New("type 'Null' is not a subtype of type 'String'"); }
};
struct RequiredList : Codec<std::vector<std::string>> {
  static Error missing() { return Error::New("type 'Null' is not a subtype of type 'List'"); }
};
struct RequiredTime : Codec<DateTime> {
  static Error missing() { return Error::New("type 'Null' is not a subtype of type 'String'"); }
};
struct RequiredMetadata : Codec<Metadata> {
  static Error missing() { return Error::New("type 'Null' is not a subtype of type 'Map'"); }
};
// The shown time of a log line is set on arrival; the message's own is not read.
struct ArrivalTime : Codec<std::string> {
  // The argument is not looked at, so a "dateTime" value of whatever JSON type is accepted. The
  // member is left empty until Log::fromJson stamps it.
  static Result<std::string> read(const json::value&) { return std::string(); }
};
}  // namespace

// Accepts the hyphenated and the joined spelling, so both text lists of the enum read back:
// "URLTest" becomes "urltest" and "url-test" stays as it is, and both give URLTest. An unknown
// type is an error that quotes the text in its original case.
Result<GroupType> parseGroupType(std::string_view text) {
  std::string t(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F could be as plain char.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "select" || t == "selector") return GroupType::Selector;
  if (t == "url-test" || t == "urltest") return GroupType::URLTest;
  if (t == "fallback") return GroupType::Fallback;
  if (t == "load-balance" || t == "loadbalance") return GroupType::LoadBalance;
  if (t == "relay") return GroupType::Relay;
  return Fail("UnimplementedError: unknown group type " + std::string(text));
}

// For these two types getCurrentSelectedName prefers the group's own reported member to the
// proposed one. LoadBalance and Relay are not among them and follow the same path as Selector.
bool isComputedSelected(GroupType t) {
  return t == GroupType::URLTest || t == GroupType::Fallback;
}

const std::vector<std::string>& groupTypeValueList() {
  static const std::vector<std::string> v{"Selector", "URLTest", "Fallback", "LoadBalance",
                                          "Relay"};
  return v;
}

const RecordDesc<Proxy>& Proxy::descriptor() {
  static const RecordDesc<Proxy> d{
      "Proxy",
      {
          field<&Proxy::name, RequiredString>("name", "name", Missing::kRequired),
          field<&Proxy::type, RequiredString>("type", "type", Missing::kRequired),
          field<&Proxy::now>("now", "now"),
      }};
  return d;
}

// The type field names no codec of its own, since the Codec specialization for GroupType already
// carries its message for a missing value. The fields follow the declaration order of the struct,
// which puts name last.
const RecordDesc<Group>& Group::descriptor() {
  static const RecordDesc<Group> d{
      "Group",
      {
          field<&Group::type>("type", "type", Missing::kRequired),
          field<&Group::all>("all", "all"),
          field<&Group::now>("now", "now"),
          field<&Group::hidden>("hidden", "hidden"),
          field<&Group::testUrl>("testUrl", "testUrl"),
          field<&Group::icon>("icon", "icon"),
          field<&Group::name, RequiredString>("name", "name", Missing::kRequired),
      }};
  return d;
}

// With now "A" and proposed "B", a URLTest group gives "A" and a Selector group gives "B". Each
// side falls back to the other, and an empty text counts as no choice; the result is empty when
// neither names a member.
std::string getCurrentSelectedName(const Group& g, std::string_view proposed) {
  if (isComputedSelected(g.type)) {
    if (g.now && !g.now->empty()) return *g.now;
    return std::string(proposed);
  }
  if (!proposed.empty()) return std::string(proposed);
  return g.now.value_or("");
}

// A linear search by exact, case-sensitive name; with duplicate names the first group wins.
const Group* getGroup(const std::vector<Group>& groups, std::string_view name) {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

int compareTo(const DelayState& a, const DelayState& b) {
  // Ranks by sign: 0 for a positive delay, 1 for zero, 2 for a negative one. Plain numeric order
  // would put -1 and 0 ahead of a measured 20; with the ranks the order is 20, 300, 0, -1.
  auto cls = [](int64_t d) { return d > 0 ? 0 : d == 0 ? 1 : 2; };
  if (cls(a.delay) != cls(b.delay)) return cls(a.delay) < cls(b.delay) ? -1 : 1;
  if (a.delay != b.delay) return a.delay < b.delay ? -1 : 1;
  // At equal delay a group comes before a single proxy. The result is 0 just when both members are
  // equal, which keeps the order consistent for sorting.
  if (a.group != b.group) return a.group ? -1 : 1;
  return 0;
}

// No field here is marked required, although TrackerInfo does require the metadata object itself.
const RecordDesc<Metadata>& Metadata::descriptor() {
  using M = Metadata;
  static const RecordDesc<M> d{
      "Metadata",
      {
          field<&M::uid>("uid", "uid"),
          field<&M::network>("network", "network"),
          field<&M::sourceIP>("sourceIP", "sourceIP"),
          field<&M::sourcePort>("sourcePort", "sourcePort"),
          field<&M::destinationIP>("destinationIP", "destinationIP"),
          field<&M::destinationPort>("destinationPort", "destinationPort"),
          field<&M::host>("host", "host"),
          field<&M::dnsMode>("dnsMode", "dnsMode"),
          field<&M::process>("process", "process"),
          field<&M::processPath>("processPath", "processPath"),
          field<&M::remoteDestination>("remoteDestination", "remoteDestination"),
          field<&M::sourceGeoIP>("sourceGeoIP", "sourceGeoIP"),
          field<&M::destinationGeoIP>("destinationGeoIP", "destinationGeoIP"),
          field<&M::destinationIPASN>("destinationIPASN", "destinationIPASN"),
          field<&M::sourceIPASN>("sourceIPASN", "sourceIPASN"),
          field<&M::specialRules>("specialRules", "specialRules"),
          field<&M::specialProxy>("specialProxy", "specialProxy"),
      }};
  return d;
}

// The byte counts and speeds may be absent, while the identity, start, metadata, chains and rule
// fields must be present.
const RecordDesc<TrackerInfo>& TrackerInfo::descriptor() {
  using T = TrackerInfo;
  static const RecordDesc<T> d{
      "TrackerInfo",
      {
          field<&T::id, RequiredString>("id", "id", Missing::kRequired),
          field<&T::upload>("upload", "upload"),
          field<&T::download>("download", "download"),
          field<&T::start, RequiredTime>("start", "start", Missing::kRequired),
          field<&T::metadata, RequiredMetadata>("metadata", "metadata", Missing::kRequired),
          field<&T::chains, RequiredList>("chains", "chains", Missing::kRequired),
          field<&T::rule, RequiredString>("rule", "rule", Missing::kRequired),
          field<&T::rulePayload, RequiredString>("rulePayload", "rulePayload",
                                                 Missing::kRequired),
          field<&T::downloadSpeed>("downloadSpeed", "downloadSpeed"),
          field<&T::uploadSpeed>("uploadSpeed", "uploadSpeed"),
      }};
  return d;
}

// The first text is the member's name and the second the JSON key. The core's keys "LogLevel" and
// "Payload" begin with a capital, so they must not be aligned with the member names.
const RecordDesc<Log>& Log::descriptor() {
  static const RecordDesc<Log> d{"Log",
                                 {
                                     field<&Log::logLevel>("logLevel", "LogLevel"),
                                     field<&Log::payload>("payload", "Payload"),
                                     field<&Log::dateTime, ArrivalTime>("dateTime", "dateTime"),
                                 }};
  return d;
}

Log Log::app(std::string_view payload) {
  // The level comes from the member's default, so changing that default also changes the
  // application's own lines.
  Log l;
  l.payload = std::string(payload);
  l.dateTime = common::showFull(std::chrono::system_clock::now());
  return l;
}

Result<Log> Log::fromJson(const json::value& v) {
  auto r = readRecord<Log>(v);
  // Stamping has to follow the reading, which leaves the time empty. A failed reading is returned
  // with its error untouched.
  if (r) r->dateTime = common::showFull(std::chrono::system_clock::now());
  return r;
}

const RecordDesc<Traffic>& Traffic::descriptor() {
  static const RecordDesc<Traffic> d{"Traffic",
                                     {
                                         field<&Traffic::up>("up", "up"),
                                         field<&Traffic::down>("down", "down"),
                                     }};
  return d;
}

std::string speedText(const Traffic& t) {
  // The escapes are the UTF-8 bytes of the up and down arrows. The blank after each also ends the
  // hex escape, which would otherwise take in a following hex digit.
  return "\xE2\x86\x91 " + common::traffic(t.up).show() + "/s   \xE2\x86\x93 " +
         common::traffic(t.down).show() + "/s";
}

namespace {
// The callers differ just in the two key names. Both values must be present and be strings, though
// they may be empty; other keys are ignored, and each failure gives the same error text.
Result<IpInfo> readIp(const json::value& v, std::string_view ipKey, std::string_view ccKey) {
  const json::object* o = v.if_object();
  if (!o) return Fail("invalid json");
  const json::value* ip = o->if_contains(ipKey);
  const json::value* cc = o->if_contains(ccKey);
  if (!ip || !cc || !ip->is_string() || !cc->is_string()) return Fail("invalid json");
  return IpInfo{std::string(ip->get_string()), std::string(cc->get_string())};
}
}  // namespace

Result<IpInfo> ipInfoFromIpCountryJson(const json::value& v) { return readIp(v, "ip", "country"); }
Result<IpInfo> ipInfoFromIpCountryCodeJson(const json::value& v) {
  return readIp(v, "ip", "country_code");
}
Result<IpInfo> ipInfoFromQueryJson(const json::value& v) {
  return readIp(v, "query", "countryCode");
}
Result<IpInfo> ipInfoFromIpCcJson(const json::value& v) { return readIp(v, "ip", "cc"); }

}  // namespace velora::models
