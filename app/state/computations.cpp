/*
 * Follows a proxy or group name through nested group selections to the name it ends on, and builds
 * the other lookups on that walk. The delay of a name is read under its resolved name and URL, the
 * delay sort compares those delays, and the active proxy is where the walk ends from a group
 * picked by mode. Country detection stands apart: it upper-cases a name and tries a token table in
 * order. Results depend on the arguments alone; the one static is that constant table.
 */
#include "app/state/computations.h"

#include <QString>
#include <algorithm>
#include <set>

#include "app/common/common.h"

namespace velora::state {

std::string SelectedProxyState::toString() const {
  return "SelectedProxyState(proxyName: " + proxyName + ", group: " + (group ? "true" : "false") +
         ", testUrl: " + testUrl.value_or("null") + ")";
}

std::string firstValid(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return common::takeFirstValid(a, {b});
}

// Each turn goes one group deeper. With A selecting B and B selecting "n1", the state goes from A
// to B with A's test URL, then to "n1" with B's test URL; no group is called "n1", so the walk
// ends there.
SelectedProxyState getRealSelectedProxyState(SelectedProxyState state,
                                             const std::vector<models::Group>& groups,
                                             const SelectedMap& selectedMap) {
  std::set<std::string> visited;
  while (true) {
    // An empty name leaves the state as passed in, so the group flag stays false when the walk
    // began in computeRealSelectedProxyState. Any other name comes back with the flag true, a
    // plain proxy's too.
    if (state.proxyName.empty()) return state;
    const models::Group* g = models::getGroup(groups, state.proxyName);
    SelectedProxyState next{state.proxyName, true, state.testUrl};
    if (!g) return next;
    // A group met again closes a loop of stored selections: end on it.
    if (!visited.insert(g->name).second) return next;
    const std::string* proposed = selectedMap.find(g->name);
    std::string selected = models::getCurrentSelectedName(*g, proposed ? *proposed : "");
    // A group with nothing selected is itself the result, with the test URL of the group that led
    // to it, not its own.
    if (selected.empty()) return next;
    // The deeper group's URL replaces the earlier one even when it has none; outer URLs are not
    // inherited.
    state = SelectedProxyState{std::move(selected), true, g->testUrl};
  }
}

SelectedProxyState computeRealSelectedProxyState(const std::string& proxyName,
                                                 const std::vector<models::Group>& groups,
                                                 const SelectedMap& selectedMap) {
  return getRealSelectedProxyState(SelectedProxyState{proxyName, false, std::nullopt}, groups,
                                   selectedMap);
}

// A delay of 0 covers an unknown URL, an unknown name and an entry still without a result. The URL
// found by the walk is preferred to testUrl.
models::DelayState computeProxyDelayState(const DelayMap& delayMap,
                                          const std::vector<models::Group>& groups,
                                          const std::string& proxyName,
                                          const SelectedMap& selectedMap,
                                          const std::string& testUrl) {
  const auto resolved = computeRealSelectedProxyState(proxyName, groups, selectedMap);
  const std::string url = firstValid(resolved.testUrl, testUrl);
  int64_t delay = 0;
  if (auto u = delayMap.find(url); u != delayMap.end()) {
    if (auto d = u->second.find(resolved.proxyName); d != u->second.end() && d->second) {
      delay = *d->second;
    }
  }
  return models::DelayState{delay, resolved.group};
}

namespace {
// Text order by UTF-16 code units, as the screens compare names.
bool utf16Less(const std::string& a, const std::string& b) {
  // Comparing the UTF-8 bytes would order some names differently: a flag emoji starts with the
  // unit 0xD83C and so sorts before a fullwidth letter such as 0xFF21, although its code point is
  // higher.
  const QString qa = QString::fromStdString(a);
  const QString qb = QString::fromStdString(b);
  return std::lexicographical_compare(qa.utf16(), qa.utf16() + qa.size(), qb.utf16(),
                                      qb.utf16() + qb.size());
}
}  // namespace

// Sorts the members inside copies of the groups; the groups keep their order and the input is
// unchanged. std::sort is not stable, so members that compare equal may swap places.
std::vector<models::Group> computeSort(const std::string& defaultTestUrl, const DelayMap& delayMap,
                                       const std::vector<models::Group>& groups,
                                       const SelectedMap& selectedMap,
                                       models::ProxiesSortType sortType) {
  std::vector<models::Group> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    models::Group copy = g;
    switch (sortType) {
      case models::ProxiesSortType::none:
        break;
      case models::ProxiesSortType::name:
        std::sort(copy.all.begin(), copy.all.end(),
                  [](const models::Proxy& a, const models::Proxy& b) {
                    return utf16Less(a.name, b.name);
                  });
        break;
      case models::ProxiesSortType::delay: {
        const std::string url = firstValid(g.testUrl, defaultTestUrl);
        // Every comparison resolves both names again, against the unsorted input groups. A member
        // that is itself a group is thus ranked by the delay of the proxy it leads to.
        std::sort(
            copy.all.begin(), copy.all.end(), [&](const models::Proxy& a, const models::Proxy& b) {
              return models::compareTo(
                         computeProxyDelayState(delayMap, groups, a.name, selectedMap, url),
                         computeProxyDelayState(delayMap, groups, b.name, selectedMap, url)) < 0;
            });
        break;
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {
struct CountryEntry {
  const char* flag;
  const char* label;
  std::vector<const char*> tokens;
};
const std::vector<CountryEntry>& countryTable() {
  // Order matters, as the first match wins: "US-HK" gives the Hong Kong entry. Latin tokens must
  // be in capitals because names are upper-cased before the search. "JPN" needs its own token,
  // since "JP" followed by N is not at a word limit.
  static const std::vector<CountryEntry> table = {
      {"🇭🇰", "香港", {"香港", "HONG KONG", "HONGKONG", "HK"}},
      {"🇹🇼", "台湾", {"台湾", "台灣", "TAIWAN", "TW"}},
      {"🇯🇵", "日本", {"日本", "东京", "東京", "大阪", "TOKYO", "OSAKA", "JPN", "JP"}},
      {"🇸🇬", "新加坡", {"新加坡", "狮城", "獅城", "SINGAPORE", "SG"}},
      {"🇰🇷", "韩国", {"韩国", "韓國", "首尔", "首爾", "KOREA", "SEOUL", "KR"}},
      {"🇺🇸",
       "美国",
       {"美国", "美國", "洛杉矶", "洛杉磯", "西雅图", "西雅圖", "UNITED STATES", "USLA", "USA",
        "US"}},
      {"🇨🇦", "加拿大", {"加拿大", "CANADA", "CA"}},
      {"🇬🇧", "英国", {"英国", "英國", "UNITED KINGDOM", "BRITAIN", "UK", "GB"}},
      {"🇩🇪", "德国", {"德国", "德國", "GERMANY", "DE"}},
      {"🇫🇷", "法国", {"法国", "法國", "FRANCE", "FR"}},
      {"🇮🇳", "印度", {"印度", "INDIA", "IN"}},
      {"🇦🇺", "澳大利亚", {"澳大利亚", "澳洲", "AUSTRALIA", "AU"}},
  };
  return table;
}

bool isLatinCapital(char32_t c) { return c >= U'A' && c <= U'Z'; }
}  // namespace

bool matchesCountryToken(std::string_view upperName, std::string_view token) {
  // UTF-32 makes sizes and positions count characters: "香港" has size 2 here but six bytes in
  // UTF-8.
  const std::u32string name =
      QString::fromUtf8(upperName.data(), upperName.size()).toStdU32String();
  const std::u32string tok = QString::fromUtf8(token.data(), token.size()).toStdU32String();
  if (tok.empty()) return false;
  const bool ideograph =
      std::any_of(tok.begin(), tok.end(), [](char32_t c) { return c >= 0x3400 && c <= 0x9FFF; });
  if (ideograph || tok.size() > 3) return name.find(tok) != std::u32string::npos;
  // Later occurrences are tried when one fails. For "US" in "PLUS US1", the hit at 2 follows an L
  // and is refused; the hit at 5 stands between a space and a digit and matches.
  for (size_t at = name.find(tok); at != std::u32string::npos; at = name.find(tok, at + 1)) {
    const bool before = at == 0 || !isLatinCapital(name[at - 1]);
    const size_t after = at + tok.size();
    const bool afterOk = after >= name.size() || !isLatinCapital(name[after]);
    if (before && afterOk) return true;
  }
  return false;
}

std::optional<Country> inferProxyCountry(std::string_view proxyName) {
  const std::string upper =
      QString::fromUtf8(proxyName.data(), proxyName.size()).toUpper().toStdString();
  for (const auto& e : countryTable()) {
    for (const char* token : e.tokens) {
      if (matchesCountryToken(upper, token)) return Country{e.flag, e.label};
    }
  }
  return std::nullopt;
}

// Outside direct and global mode the walk starts at the first group in list order that is neither
// hidden nor named GLOBAL. An empty result means there was no group to start from.
std::string computeActiveProxyName(const std::vector<models::Group>& groups, models::Mode mode,
                                   const SelectedMap& selectedMap) {
  if (mode == models::Mode::direct || groups.empty()) return "";
  const models::Group* start = nullptr;
  if (mode == models::Mode::global) {
    start = models::getGroup(groups, "GLOBAL");
  } else {
    for (const auto& g : groups) {
      if (g.hidden != true && g.name != "GLOBAL") {
        start = &g;
        break;
      }
    }
  }
  if (!start) return "";
  return computeRealSelectedProxyState(start->name, groups, selectedMap).proxyName;
}

std::string delayTestKey(std::string_view testUrl, std::string_view proxyName) {
  std::string key(testUrl);
  // The NUL keeps the pairs "ab", "c" and "a", "bc" apart, as long as neither part contains one.
  // It is pushed as a character because appending the literal "\0" would add nothing.
  key.push_back('\0');
  key.append(proxyName);
  return key;
}

}  // namespace velora::state
