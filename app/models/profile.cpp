/*
 * Describes how subscription usage, profiles, rule links and scripts map to stored records, and
 * holds the small operations on them. Each descriptor is built on its first use and then shared by
 * reference; the other functions keep no state here and work on what the caller passes in. For
 * scripts the calls build on each other: the id gives the path, and the path gives the text.
 * Failures of the id source and of opening or reading a script come back as Result values.
 */
#include "app/models/profile.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/common/common.h"

namespace velora::models {

namespace {
// Takes over the integer codec and sets the error for an absent value. The text names no field, so
// a missing id and a missing autoUpdateDuration give the same message.
struct RequiredNumber : Codec<int64_t> {
  static Error missing() { return Error::New("type 'Null' is not a subtype of type 'num'"); }
};
struct RequiredDuration : Codec<std::chrono::microseconds> {
  static Error missing() { return Error::New("type 'Null' is not a subtype of type 'num'"); }
};
}  // namespace

const RecordDesc<SubscriptionInfo>& SubscriptionInfo::descriptor() {
  using S = SubscriptionInfo;
  static const RecordDesc<S> d{"SubscriptionInfo",
                               {
                                   field<&S::upload>("upload", "upload"),
                                   field<&S::download>("download", "download"),
                                   field<&S::total>("total", "total"),
                                   field<&S::expire>("expire", "expire"),
                               }};
  return d;
}

// Goes through the pieces between semicolons: "upload=5; total=100" gives upload 5, total 100 and
// zeros for the rest. Names must match exactly, in lower case; unknown ones are skipped, and a
// repeated name keeps its last value.
SubscriptionInfo SubscriptionInfo::formHString(const std::optional<std::string>& header) {
  SubscriptionInfo info;
  if (!header) return info;
  std::string_view s = *header;
  for (size_t start = 0;;) {
    size_t semi = s.find(';', start);
    std::string part =
        common::trim(s.substr(start, semi == s.npos ? s.npos : semi - start));
    size_t eq = part.find('=');
    if (eq != std::string::npos) {
      std::string k = part.substr(0, eq);
      std::string v = part.substr(eq + 1);
      // A second equals sign ends the value, so "total=100=x" is read as 100.
      size_t eq2 = v.find('=');
      if (eq2 != std::string::npos) v = v.substr(0, eq2);
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole value has to be a number that fits 64 bits. For "12.5" parsing stops at the dot,
      // so the field becomes 0, not 12.
      bool ok = !v.empty() && ec == std::errc() && ptr == v.data() + v.size();
      int64_t value = ok ? n : 0;
      if (k == "upload") info.upload = value;
      if (k == "download") info.download = value;
      if (k == "total") info.total = value;
      if (k == "expire") info.expire = value;
    }
    if (semi == s.npos) break;
    start = semi + 1;
  }
  return info;
}

const RecordDesc<Profile>& Profile::descriptor() {
  using P = Profile;
  // Two fields are marked required, id and autoUpdateDuration, and these are the ones given a
  // codec with its own missing-value error.
  static const RecordDesc<P> d{
      "Profile",
      {
          field<&P::id, RequiredNumber>("id", "id", Missing::kRequired),
          field<&P::label>("label", "label"),
          field<&P::currentGroupName>("currentGroupName", "currentGroupName"),
          field<&P::url>("url", "url"),
          field<&P::lastUpdateDate>("lastUpdateDate", "lastUpdateDate"),
          field<&P::autoUpdateDuration, RequiredDuration>("autoUpdateDuration",
                                                          "autoUpdateDuration", Missing::kRequired),
          field<&P::subscriptionInfo>("subscriptionInfo", "subscriptionInfo"),
          field<&P::autoUpdate>("autoUpdate", "autoUpdate"),
          field<&P::selectedMap>("selectedMap", "selectedMap"),
          field<&P::unfoldSet>("unfoldSet", "unfoldSet"),
          field<&P::overwriteType>("overwriteType", "overwriteType"),
          field<&P::scriptId>("scriptId", "scriptId"),
          field<&P::matchTarget>("matchTarget", "matchTarget"),
          field<&P::order>("order", "order"),
      }};
  return d;
}

// The id is drawn first, so a failing generator ends the call before a profile is built. The url
// and lastUpdateDate stay empty.
Result<Profile> Profile::normal(common::Snowflake& ids) {
  auto id = ids.id();
  if (!id) return Fail(id.error());
  Profile p;
  p.id = *id;
  p.label = "Pondel";
  // One day; the field holds it as 86,400,000,000 microseconds.
  p.autoUpdateDuration = std::chrono::seconds(86400);
  p.autoUpdate = true;
  return p;
}

// The result points into the caller's vector, so it is valid only until that vector is changed or
// destroyed. No id and an unknown id both give null.
const Profile* getProfile(const std::vector<Profile>& profiles, std::optional<int64_t> id) {
  if (!id) return nullptr;
  for (const auto& p : profiles) {
    if (p.id == *id) return &p;
  }
  return nullptr;
}

// Tries one label after another until no other profile in the list has it. The list and the given
// profile stay unchanged.
Profile optimizeLabel(const std::vector<Profile>& profiles, const Profile& profile) {
  std::string label = profile.label;
  for (;;) {
    std::string candidate = common::takeFirstValid(label, {std::to_string(profile.id)});
    bool conflict = false;
    for (const auto& p : profiles) {
      // Entries are told apart by id, so a profile already in the list can keep its own label.
      if (p.id != profile.id && p.label == candidate) {
        conflict = true;
        break;
      }
    }
    if (!conflict) {
      Profile out = profile;
      out.label = candidate;
      return out;
    }
    // The next round starts from the rejected candidate, so the loop ends only if
    // getOverwriteLabel keeps producing new labels.
    label = common::getOverwriteLabel(candidate);
  }
}

const RecordDesc<ProfileRuleLink>& ProfileRuleLink::descriptor() {
  using L = ProfileRuleLink;
  static const RecordDesc<L> d{"ProfileRuleLink",
                               {
                                   field<&L::profileId>("profileId", "profileId"),
                                   field<&L::ruleId>("ruleId", "ruleId"),
                                   field<&L::scene>("scene", "scene"),
                                   field<&L::order>("order", "order"),
                               }};
  return d;
}

// Profile 7, rule 42 and scene added give "7_42_added"; rule 42 alone gives "42". The link's order
// is left out, so moving a link keeps its key.
std::string key(const ProfileRuleLink& link) {
  std::string k;
  if (link.profileId) k = std::to_string(*link.profileId) + "_";
  k += std::to_string(link.ruleId);
  if (link.scene) k += "_" + std::string(enumName(*link.scene));
  return k;
}

const RecordDesc<Script>& Script::descriptor() {
  static const RecordDesc<Script> d{
      "Script",
      {
          field<&Script::id>("id", "id"),
          field<&Script::label>("label", "label"),
          field<&Script::lastUpdateTime>("lastUpdateTime", "lastUpdateTime"),
      }};
  return d;
}

// The file is named by the id, so changing a script's label does not move its file.
std::string path(const Script& s, std::string_view homeDir) {
  return common::getScriptPath(homeDir, std::to_string(s.id));
}

Result<std::optional<std::string>> content(const Script& s, std::string_view homeDir) {
  std::string p = path(s, homeDir);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // A missing file is a normal outcome, a success without text, while other open errors are
    // failures. An existing but empty file gives an empty string, so callers can tell the two
    // apart.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()),
                                "read " + p + ": " + std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + p + ": I/O error");
  return std::optional<std::string>(ss.str());
}

}  // namespace velora::models
