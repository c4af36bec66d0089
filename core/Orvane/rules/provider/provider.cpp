/*
 * Builds rule providers from configuration, keeps their rule sets current and lets rules find them
 * by name. ParseRuleProvider turns the options into either an inline provider or a vehicle plus a
 * RuleSetProvider, whose fetcher passes content through ParseRuleContent and installs the result.
 * Matches read the installed strategy through a shared slot, so a load never alters a set in use.
 * The registry and the lookups at the end do the same one level up, for the whole map of
 * providers.
 */
#include "rules/provider/provider.h"

#include <chrono>

#include "common/jsonw/jsonw.h"
#include "common/structure/structure.h"
#include "log/log.h"
#include "rules/bundle/bundle.h"

namespace orvane::rules::provider {

namespace {

// Formats a time in UTC with trailing zeros of the fraction removed: 1.5 seconds after the epoch
// gives 1970-01-01T00:00:01.5Z, and a whole second has no fraction. A time of exactly the epoch
// counts as unset and gives year 1.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  if (t.time_since_epoch().count() == 0) return "0001-01-01T00:00:00Z";
  // Rounding down rather than towards zero keeps the fraction non-negative before 1970: half a
  // second before the epoch splits into second -1 and 500000000 ns.
  auto secs = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ns) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(ns));
    // ns is nonzero here, so stripping zeros stops at a digit and never reaches the point.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// The decoded options of one provider entry. The table below ties each member to its option name,
// so a new option needs both a member and a row there.
struct RuleProviderSchema {
  std::string type, behavior, path, url, proxy, format;
  // In seconds; ParseRuleProvider hands it to the fetcher as such.
  int64_t interval = 0;
  int64_t size_limit = 0;
  // The whole set of an inline provider; for the file and http types, the set that matches until
  // the first load succeeds.
  std::vector<std::string> payload;
  std::map<std::string, std::vector<std::string>> header;
  std::string path_in_bundle;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Field<&RuleProviderSchema::type>("Type", R"(provider:"type,omitempty")"),
        structure::Field<&RuleProviderSchema::behavior>("Behavior",
                                                        R"(provider:"behavior,omitempty")"),
        structure::Field<&RuleProviderSchema::path>("Path", R"(provider:"path,omitempty")"),
        structure::Field<&RuleProviderSchema::url>("URL", R"(provider:"url,omitempty")"),
        structure::Field<&RuleProviderSchema::proxy>("Proxy", R"(provider:"proxy,omitempty")"),
        structure::Field<&RuleProviderSchema::format>("Format", R"(provider:"format,omitempty")"),
        structure::Field<&RuleProviderSchema::interval>("Interval",
                                                        R"(provider:"interval,omitempty")"),
        structure::Field<&RuleProviderSchema::size_limit>("SizeLimit",
                                                          R"(provider:"size-limit,omitempty")"),
        structure::Field<&RuleProviderSchema::payload>("Payload",
                                                       R"(provider:"payload,omitempty")"),
        structure::Field<&RuleProviderSchema::header>("Header", R"(provider:"header,omitempty")"),
        structure::Field<&RuleProviderSchema::path_in_bundle>(
            "PathInBundle", R"(provider:"path-in-bundle,omitempty")"),
    };
    return f;
  }
};

// Logs the refusals of one load: the warnings kept, then the number of the others.
void LogRefusals(const std::string& name, const RuleStrategy& s) {
  for (const auto& w : s.RefusalWarnings()) log::Warnln("%s", w);
  // With 12 refusals and 5 warnings kept, 5 lines are logged one by one and this leaves 7 for the
  // summary.
  const int64_t rest = s.Refused() - static_cast<int64_t>(s.RefusalWarnings().size());
  if (rest > 0) log::Warnln("[Provider] %s: %d more entries refused", name, rest);
}

}  // namespace

Result<RuleStrategyPtr> ParseRuleContent(const std::string& name, RuleBehavior behavior,
                                         RuleFormat format, const common::ParseRuleFunc& parse,
                                         std::span<const uint8_t> bytes) {
  // Each load fills a strategy of its own, so an error on the way just drops it and the set in
  // force is not touched.
  auto s = NewStrategy(behavior, parse);
  if (!s) return Fail(Errorf("unsupported behavior type: %d", static_cast<int64_t>(behavior)));
  if (auto st = RulesParse(bytes, *s, format); !st) return Fail(st.error());
  // Content of which not one entry is usable is no rule set: the one in force stays.
  if (s->Count() == 0 && s->Refused() > 0) {
    return Fail(Errorf("no usable entry in the content, %d entries refused", s->Refused()));
  }
  LogRefusals(name, *s);
  return s;
}

// Gives 0 while no strategy is installed, the same as for an empty set.
int64_t BaseProvider::Count() const {
  auto s = strategy_.Load();
  return s ? s->Count() : 0;
}

constant::RuleMatch BaseProvider::MatchSet(const constant::Metadata& m,
                                           const constant::RuleMatchHelper& h, bool is_src,
                                           bool no_resolve) const {
  // The local copy keeps this set alive until the match ends, even if Install replaces it
  // meanwhile.
  auto s = strategy_.Load();
  if (!s) return constant::RuleMatch::No();
  return s->Match(m, h, is_src, no_resolve);
}

std::shared_ptr<RuleSetProvider> RuleSetProvider::New(
    std::string name, RuleBehavior behavior, RuleFormat format, std::chrono::seconds interval,
    VehiclePtr vehicle, BundleReader bundle, common::ParseRuleFunc parse,
    const std::vector<std::string>& payload, ProviderDeps deps) {
  std::shared_ptr<RuleSetProvider> p(new RuleSetProvider(name, behavior, format, vehicle));
  // A configured payload is installed at once, so the provider can match before its first load. An
  // unsupported behaviour leaves the slot empty here and shows up as an error when content is
  // parsed.
  if (!payload.empty()) {
    if (auto s = NewStrategy(behavior, parse)) {
      RulesParseInline(payload, *s);
      LogRefusals(name, *s);
      p->Install(std::move(s));
    }
  }
  // Captures only values and not the provider, so parsing does not depend on the provider's
  // lifetime.
  auto parser = [name, behavior, format, parse](std::span<const uint8_t> b) {
    return ParseRuleContent(name, behavior, format, parse, b);
  };
  // The fetcher refers to the provider weakly: releasing the last handle ends it.
  std::weak_ptr<RuleSetProvider> weak = p;
  // The provider owns the fetcher and the fetcher owns this callback, so a strong pointer here
  // would form a cycle and the destructor would never run. The new set is installed before cb is
  // called, so the listener already sees it.
  auto on_update = [weak, cb = deps.on_rule_update](RuleStrategyPtr s) {
    auto self = weak.lock();
    if (!self) return;
    self->Install(std::move(s));
    if (cb) cb(self);
  };
  // Set last, because the arguments move away name, vehicle and deps.fetcher, which the steps
  // above still use. The constructor is private, so a provider returned from New has its fetcher,
  // and Initial, Update and Close rely on that.
  p->fetcher_ = std::make_shared<Fetcher<RuleStrategyPtr>>(
      std::move(name), interval, std::move(vehicle), std::move(bundle), std::move(parser),
      std::move(on_update), std::move(deps.fetcher));
  return p;
}

// Closes the fetcher explicitly, since it is a shared object and other holders may keep it alive
// longer than the provider.
RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) fetcher_->Close();
}

std::string RuleSetProvider::MarshalJSON() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("behavior").String(constant::provider::String(behavior_));
  w.Key("format").String(constant::provider::String(format_));
  w.Key("name").String(name_);
  w.Key("ruleCount").Int(Count());
  w.Key("type").String("Rule");
  w.Key("vehicleType").String(constant::provider::String(vehicle_->Type()));
  w.Key("updatedAt").String(Rfc3339Nano(UpdatedAt()));
  w.EndObject();
  return w.Take();
}

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior,
                               std::vector<std::string> payload, common::ParseRuleFunc parse,
                               WallClock wall)
    : BaseProvider(std::move(name), behavior),
      payload_(std::move(payload)),
      wall_(std::move(wall)) {
  // An unsupported behaviour yields no strategy; the provider then exists with a count of 0 and
  // matches nothing.
  if (auto s = NewStrategy(behavior, std::move(parse))) {
    // Reads the member because the payload parameter has already been moved from.
    RulesParseInline(payload_, *s);
    LogRefusals(name_, *s);
    Install(std::move(s));
  }
  // Stores raw system_clock ticks; MarshalJSON rebuilds the time with the same duration type, so
  // the round trip is exact whatever the tick length.
  updated_at_ns_ = wall_().time_since_epoch().count();
}

// The payload is fixed at construction, so an update only moves the time stamp. The field is
// atomic because a status request may read it at the same moment.
Task<Status> InlineProvider::Update() {
  updated_at_ns_ = wall_().time_since_epoch().count();
  co_return Ok();
}

std::string InlineProvider::MarshalJSON() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("behavior").String(constant::provider::String(behavior_));
  w.Key("format").String("");
  w.Key("name").String(name_);
  w.Key("ruleCount").Int(Count());
  w.Key("type").String("Rule");
  w.Key("vehicleType").String("Inline");
  w.Key("updatedAt")
      .String(Rfc3339Nano(std::chrono::system_clock::time_point(
          std::chrono::system_clock::duration(updated_at_ns_.load()))));
  // The entries are listed as configured, including ones the strategy refused, so their number can
  // differ from ruleCount.
  if (!payload_.empty()) {
    w.Key("payload").BeginArray();
    for (const auto& e : payload_) w.String(e);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Checks run from cheap to specific: options, behaviour and format are verified before the type is
// looked at, so even an inline entry with a bad format fails.
Result<RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                          const boost::json::value& options,
                                          common::ParseRuleFunc parse,
                                          const constant::path::Record& paths, ProviderDeps deps) {
  RuleProviderSchema schema;
  if (auto st = structure::NewTagDecoder("provider").Decode(options, &schema); !st) {
    return Fail(st.error());
  }
  auto behavior = constant::provider::ParseBehavior(schema.behavior);
  if (!behavior) return Fail(behavior.error());
  auto format = constant::provider::ParseRuleFormat(schema.format);
  if (!format) return Fail(format.error());
  VehiclePtr vehicle;
  if (schema.type == "file") {
    std::string path = paths.Resolve(schema.path);
    if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    vehicle = NewFileVehicle(path);
  } else if (schema.type == "http") {
    // The default path comes from the URL, so an entry without a path still has a file to download
    // into. A configured path replaces it and must pass the path check.
    std::string path = paths.GetPathByHash("rules", schema.url);
    if (!schema.path.empty()) {
      path = paths.Resolve(schema.path);
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    }
    component::resource::HTTPVehicleOptions vo;
    vo.url = schema.url;
    vo.path = path;
    vo.proxy = schema.proxy;
    vo.header = schema.header;
    vo.timeout = std::chrono::seconds(20);
    vo.size_limit = schema.size_limit;
    vo.get = deps.http_get;
    // The cache is fetched once, here; the vehicle does not see a cache that the callback would
    // return later.
    if (deps.cache) vo.cache = deps.cache();
    vo.etag_support = deps.etag_support;
    vehicle = component::resource::NewHTTPVehicle(std::move(vo));
  } else if (schema.type == "inline") {
    // Returns early because an inline provider has no vehicle, so interval, path, url and bundle
    // options play no part.
    return RuleProviderPtr(std::make_shared<InlineProvider>(name, *behavior, schema.payload,
                                                            std::move(parse),
                                                            component::resource::WallOf(deps.fetcher)));
  } else {
    return Fail(Errorf("unsupported vehicle type: %s", schema.type));
  }
  // Stays empty unless the entry names a bundle path and the engine supplies a maker; the maker
  // itself may also return an empty reader.
  BundleReader bundle;
  if (!schema.path_in_bundle.empty() && deps.make_bundle) {
    bundle = deps.make_bundle(schema.path_in_bundle);
  }
  return RuleProviderPtr(RuleSetProvider::New(
      name, *behavior, *format, std::chrono::seconds(schema.interval), std::move(vehicle),
      std::move(bundle), std::move(parse), schema.payload, std::move(deps)));
}

// Works in two stages: the outer function binds an entry path when the provider is built, and the
// reader it returns opens the entry anew on each call, so repeated reads start from the beginning.
std::function<BundleReader(const std::string&)> BundleFileReader(
    constant::path::RecordPtr paths) {
  return [paths = std::move(paths)](const std::string& path_in_bundle) -> BundleReader {
    auto open = bundle::MakeBundleFile(paths, path_in_bundle);
    if (!open) return nullptr;
    return [open]() -> Result<BundleContent> {
      auto f = open();
      if (!f) return Fail(f.error());
      BundleContent c;
      c.mod_time = (*f)->Stat().mod_time;
      uint8_t buf[16384];
      for (;;) {
        auto n = (*f)->Read(buf);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        // Tested before the append, so the collected bytes never exceed the limit of 512 MiB.
        if (c.bytes.size() + *n > kVbxDecompressLimit) return Fail("bundle entry too large");
        c.bytes.insert(c.bytes.end(), buf, buf + *n);
      }
      if (auto st = (*f)->Close(); !st) return Fail(st.error());
      return c;
    };
  };
}

RuleSetLookup CurrentMapLookup(std::function<std::shared_ptr<const RuleProviderMap>()> current) {
  return [current = std::move(current)](
             const std::string& name) -> std::shared_ptr<const RuleSetMatcher> {
    // Asks for the map on each lookup, so a replaced map takes effect at the next match. The
    // result shares ownership of the provider and stays valid after the map is gone.
    auto map = current();
    if (!map) return nullptr;
    auto it = map->find(name);
    if (it == map->end()) return nullptr;
    return std::dynamic_pointer_cast<const RuleSetMatcher>(it->second);
  };
}

void RuleProviderRegistry::Replace(Map providers) {
  auto snap = std::make_shared<Snapshot>();
  // The cast is done once per reload instead of at each match. Providers that offer no matching
  // are left out and look like unknown names to the rules.
  for (const auto& [name, p] : providers) {
    if (auto m = std::dynamic_pointer_cast<const RuleSetMatcher>(p)) snap->matchers[name] = m;
  }
  // Moved only after the loop has read it; both maps then become visible together in one store.
  snap->providers = std::move(providers);
  snapshot_->Store(std::move(snap));
}

RuleSetLookup RuleProviderRegistry::Lookup() const {
  // Captures the cell rather than the registry, so the lookup sees later Replace calls and may
  // outlive the registry. The cell starts with an empty snapshot, so snap is not null before the
  // first Replace.
  return [cell = snapshot_](const std::string& name) -> std::shared_ptr<const RuleSetMatcher> {
    auto snap = cell->Load();
    auto it = snap->matchers.find(name);
    return it == snap->matchers.end() ? nullptr : it->second;
  };
}

}  // namespace orvane::rules::provider
