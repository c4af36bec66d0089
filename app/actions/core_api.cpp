/*
 * Carries the application's requests to the core and turns its JSON answers into typed records.
 * Most coroutines only await the matching controller_ call and pass on its result, converting
 * strings or wrapping JSON on the way. Proxy groups and external providers are fetched through
 * service_ instead, because their raw JSON is parsed here by toGroups and readExternalProvider.
 * Both parsers are lenient: an entry of the wrong shape is left out and the others are kept.
 */
#include "app/actions/core_api.h"

#include <QString>

#include "app/models/codec.h"

namespace velora::actions {

using app::CoreMethod;
using app::ResultKind;

namespace {
// The match is exact and case-sensitive. An entry with another type yields no group of its own in
// toGroups, though it can still appear as a member of one.
bool isGroupType(std::string_view t) {
  return t == "Selector" || t == "URLTest" || t == "Fallback" || t == "LoadBalance" || t == "Relay";
}
// A number of the core's record made an integer (fractions cut); 0 when missing, of another
// kind or outside the 64-bit range.
int64_t number(const json::object& o, std::string_view key) {
  // if_contains gives a null pointer for a missing key, so that test has to come before is_number.
  // A result of 0 cannot be told from a real 0 in the record.
  const auto* v = o.if_contains(key);
  if (!v || !v->is_number()) return 0;
  auto n = models::Codec<int64_t>::read(*v);
  return n ? *n : 0;
}
// A missing key and a value that is not a string both give none, while an empty string stays a
// value. Callers choose what none means: readExternalProvider makes the name empty but leaves the
// path unset.
std::optional<std::string> text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}
}  // namespace

// Walks the names in "all", looks each up in the "proxies" table and swaps the group's member
// names for the table's objects before reading the record. With "all" holding Auto and p1, where
// Auto is a URLTest listing p1 and gone, the result is one group, Auto, with the single member p1.
std::vector<models::Group> toGroups(const json::value& data, const std::string& defaultTestUrl,
                                    const state::DelayMap& delays,
                                    const state::SelectedMap& selected,
                                    models::ProxiesSortType sortType) {
  std::vector<models::Group> groups;
  // get_object requires the value to be an object, so the kind is tested before each use. Data
  // without both parts gives an empty list.
  if (!data.is_object()) return groups;
  const auto* proxies = data.get_object().if_contains("proxies");
  const auto* all = data.get_object().if_contains("all");
  if (!proxies || !proxies->is_object() || !all || !all->is_array()) return groups;
  const auto& table = proxies->get_object();
  // The names array sets the order and the table serves only for lookup. A name listed twice gives
  // two groups.
  for (const auto& nameValue : all->get_array()) {
    if (!nameValue.is_string()) continue;
    const auto* entry = table.if_contains(nameValue.get_string());
    if (!entry || !entry->is_object()) continue;
    const auto type = text(entry->get_object(), "type");
    if (!type || !isGroupType(*type)) continue;
    // A copy, as the table must stay unchanged for later lookups. Members are taken from the table
    // too, so a nested group keeps its own "all" as plain names: only one level is expanded, and
    // groups naming each other cannot cause endless expansion.
    json::object g = entry->get_object();
    json::array members;
    if (const auto* names = g.if_contains("all"); names && names->is_array()) {
      for (const auto& n : names->get_array()) {
        if (!n.is_string()) continue;
        if (const auto* m = table.if_contains(n.get_string()); m && m->is_object()) {
          members.push_back(*m);
        }
      }
    }
    // Assigned only after the loop, which reads the old array of names in this same place. It is
    // set even when the entry had no "all", so the record reader finds an empty array.
    g["all"] = std::move(members);
    // A group that cannot be read as a record is dropped without failing the rest.
    auto group = models::readRecord<models::Group>(json::value(std::move(g)));
    if (group) groups.push_back(std::move(*group));
  }
  return state::computeSort(defaultTestUrl, delays, groups, selected, sortType);
}

// Only a value that is not an object is refused. Missing fields are filled in, so an empty object
// gives a provider with an empty name and a count of 0.
std::optional<providers::ExternalProvider> readExternalProvider(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  providers::ExternalProvider p;
  p.name = text(o, "name").value_or("");
  p.type = text(o, "type").value_or("");
  p.vehicleType = text(o, "vehicle-type").value_or("");
  p.path = text(o, "path");
  p.count = number(o, "count");
  p.updateAt = text(o, "update-at");
  // Stays unset unless the core sends an object. Inside one, a missing counter becomes 0, and the
  // keys are capitalised, unlike those of the outer record.
  if (const auto* s = o.if_contains("subscription-info"); s && s->is_object()) {
    const auto& si = s->get_object();
    p.subscriptionInfo = providers::SubscriptionInfo{number(si, "Upload"), number(si, "Download"),
                                                     number(si, "Total"), number(si, "Expire")};
  }
  return p;
}

QCoro::Task<bool> RealCoreApi::init(int version) {
  auto r = co_await controller_.init(QString::fromStdString(homeDir_), version);
  co_return r;
}

QCoro::Task<bool> RealCoreApi::isInit() {
  auto r = co_await controller_.isInit();
  co_return r;
}

QCoro::Task<std::string> RealCoreApi::validateConfig(std::string path) {
  auto r = co_await controller_.validateConfig(std::move(path));
  co_return r;
}

QCoro::Task<json::object> RealCoreApi::getConfig(std::string profilePath) {
  auto r = co_await controller_.getConfig(QString::fromStdString(profilePath));
  co_return r;
}

// The setup call is spawned before preload is invoked, so the two can overlap. The answer is the
// setup's alone and is returned only once preload has finished as well.
QCoro::Task<std::string> RealCoreApi::setupConfig(app::SetupParams params,
                                                  std::function<Future<void>()> preload) {
  auto setup = app::spawn(controller_.setupConfig(std::move(params)));
  // Calling an empty std::function throws, so a caller with nothing to preload may pass an empty
  // one.
  if (preload) {
    auto side = preload();
    co_await side;
  }
  auto answer = co_await setup;
  co_return answer;
}

QCoro::Task<std::string> RealCoreApi::updateConfig(json::object params) {
  auto r = co_await controller_.updateConfig(json::value(std::move(params)));
  co_return r;
}

QCoro::Task<bool> RealCoreApi::startListener() {
  auto r = co_await controller_.startListener();
  co_return r;
}

QCoro::Task<bool> RealCoreApi::stopListener() {
  auto r = co_await controller_.stopListener();
  co_return r;
}

QCoro::Task<models::Traffic> RealCoreApi::getTraffic(bool onlyProxy) {
  auto r = co_await controller_.getTraffic(onlyProxy);
  co_return r;
}

QCoro::Task<models::Traffic> RealCoreApi::getTotalTraffic(bool onlyProxy) {
  auto r = co_await controller_.getTotalTraffic(onlyProxy);
  co_return r;
}

QCoro::Task<std::string> RealCoreApi::changeProxy(std::string group, std::string proxy) {
  auto r = co_await controller_.changeProxy(std::move(group), std::move(proxy));
  co_return r;
}

QCoro::Task<void> RealCoreApi::closeConnections() { co_await controller_.closeConnections(); }
QCoro::Task<void> RealCoreApi::resetConnections() { co_await controller_.resetConnections(); }

QCoro::Task<std::optional<app::Delay>> RealCoreApi::getDelay(std::string url, std::string proxy) {
  auto r = co_await controller_.getDelay(std::move(url), std::move(proxy));
  co_return r;
}

// The arguments are taken by value because they are used after the await, when the caller's own
// objects may have changed or gone.
QCoro::Task<std::vector<models::Group>> RealCoreApi::getProxiesGroups(
    std::string defaultTestUrl, state::DelayMap delays, state::SelectedMap selected,
    models::ProxiesSortType sortType) {
  auto r = co_await service_.invokeMethod(CoreMethod::getProxies, std::nullopt, std::nullopt,
                                          ResultKind::object);
  // The caller sees the same empty list for a call without a result as for a core without groups.
  if (!r) co_return std::vector<models::Group>{};
  co_return toGroups(*r, defaultTestUrl, delays, selected, sortType);
}

QCoro::Task<std::vector<providers::ExternalProvider>> RealCoreApi::getExternalProviders() {
  auto r = co_await service_.invokeMethod(CoreMethod::getExternalProviders, std::nullopt,
                                          std::nullopt, ResultKind::array);
  std::vector<providers::ExternalProvider> out;
  if (!r) co_return out;
  // get_array requires an array, and ResultKind::array in the call above is what asks for one, so
  // the two belong together. Entries that are not objects are skipped.
  for (const auto& e : r->get_array()) {
    if (auto p = readExternalProvider(e)) out.push_back(std::move(*p));
  }
  co_return out;
}

QCoro::Task<std::optional<providers::ExternalProvider>> RealCoreApi::getExternalProvider(
    std::string name) {
  // No result kind is named here, and readExternalProvider checks for an object itself. None
  // therefore means either no result or an answer of another kind.
  auto r = co_await service_.invokeMethod(CoreMethod::getExternalProvider, json::value(name));
  if (!r) co_return std::nullopt;
  co_return readExternalProvider(*r);
}

QCoro::Task<std::string> RealCoreApi::updateExternalProvider(std::string name) {
  auto r = co_await controller_.updateExternalProvider(std::move(name));
  co_return r;
}

QCoro::Task<std::string> RealCoreApi::sideLoadExternalProvider(std::string data, std::string name) {
  auto r = co_await controller_.sideLoadExternalProvider(std::move(data), std::move(name));
  co_return r;
}

}  // namespace velora::actions
