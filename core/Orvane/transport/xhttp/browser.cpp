#include "transport/xhttp/browser.h"

#include <array>
#include <cmath>
#include <ctime>

#include "transport/xhttp/config.h"

namespace orvane::transport::xhttp {

namespace {

using std::chrono::system_clock;

int64_t Days(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 86400;
}

int64_t DaysOf(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))
      .time_since_epoch()
      .count();
}

const std::array<const char*, 11> kGreaseChars = {" ", "(", ":", "-", ".", "/",
                                                  ")", ";", "=", "?", "_"};
const std::array<const char*, 3> kGreaseVersions = {"8", "99", "24"};
const std::array<int, 25> kSafariMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                          4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

std::vector<std::vector<int>> Permutations(int n) {
  std::vector<int> p(n);
  for (int i = 0; i < n; ++i) p[i] = i;
  std::vector<std::vector<int>> out;
  do {
    out.push_back(p);
  } while (std::next_permutation(p.begin(), p.end()));
  return out;
}

struct Profiles {
  int chrome;
  int firefox;
  std::string curl;
  std::string safari;
  std::string chrome_ua, edge_ua, firefox_ua, safari_ua, curl_ua;
  std::string chrome_brands, edge_brands;
};

const Profiles& P() {
  static const Profiles p = [] {
    Profiles p;
    p.chrome = ChromeVersionAt(system_clock::now(), RandReal());
    p.firefox = FirefoxVersionAt(system_clock::now(), RandReal());
    p.curl = CurlVersionAt(system_clock::now(), RandReal());
    std::time_t tt = system_clock::to_time_t(system_clock::now());
    std::tm lt{};
    localtime_r(&tt, &lt);
    p.safari = SafariVersionAt(system_clock::now(), lt.tm_year + 1900, RandReal());
    std::string cv = std::to_string(p.chrome);
    p.chrome_ua =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
        cv + ".0.0.0 Safari/537.36";
    p.edge_ua = p.chrome_ua + " " + "Edg/" + cv + ".0.0.0";
    std::string fv = std::to_string(p.firefox);
    p.firefox_ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + fv +
                   ".0) Gecko/20100101 Firefox/" + fv + ".0";
    p.safari_ua =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
        "Gecko) Version/" +
        p.safari + " Safari/605.1.15";
    p.curl_ua = "curl/" + p.curl;
    p.chrome_brands = getGreasedChUa(p.chrome, "chrome");
    p.edge_brands = getGreasedChUa(p.chrome, "edge");
    return p;
  }();
  return p;
}

void SetIfAbsent(Header& h, std::string_view name, std::string v) {
  if (h.Get(name).empty()) h.Set(name, std::move(v));
}

}  // namespace

int ChromeVersionAt(system_clock::time_point now, double r) {
  int64_t d = Days(now) - DaysOf(2026, 1, 13) - static_cast<int64_t>(std::floor(r * r * 105)) - 35;
  return static_cast<int>(144 + d / 35);
}

std::string CurlVersionAt(system_clock::time_point now, double r) {
  int64_t d = Days(now) - DaysOf(2023, 3, 20) - static_cast<int64_t>(std::floor(r * r * 165)) - 60;
  return "8." + std::to_string(d / 57) + ".0";
}

int FirefoxVersionAt(system_clock::time_point now, double r) {
  int64_t d = Days(now) - DaysOf(2024, 7, 29) - static_cast<int64_t>(std::floor(r * r * 50)) - 25;
  return static_cast<int>(128 + d / 30);
}

std::string SafariVersionAt(system_clock::time_point now, int year, double r) {
  int64_t k = static_cast<int64_t>(std::floor(r * r * r * 75));
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int y = year;
  int64_t anchor = (DaysOf(y, 9, 23) + k) * 86400;
  if (secs < anchor) {
    --y;
    anchor = (DaysOf(y, 9, 23) + k) * 86400;
  }
  int64_t idx = (secs - anchor) / 1296000;
  if (idx > 24) idx = 24;
  if (idx < 0) idx = 0;
  return std::to_string(y - 1999) + "." + std::to_string(kSafariMinor[static_cast<size_t>(idx)]);
}

std::vector<std::string> getUngreasedChUa(int v, std::string_view profile) {
  auto m = [](int a, int n) { return static_cast<size_t>(((a % n) + n) % n); };
  std::vector<std::string> out;
  out.push_back(std::string("\"Not") + kGreaseChars[m(v, 11)] + "A" + kGreaseChars[m(v + 1, 11)] +
                "Brand\";v=\"" + kGreaseVersions[m(v, 3)] + "\"");
  std::string vs = "\"" + std::to_string(v) + "\"";
  out.push_back("\"Chromium\";v=" + vs);
  if (profile == "chrome") out.push_back("\"Google Chrome\";v=" + vs);
  if (profile == "edge") out.push_back("\"Microsoft Edge\";v=" + vs);
  return out;
}

std::string getGreasedChUa(int v, std::string_view profile) {
  auto items = getUngreasedChUa(v, profile);
  size_t n = items.size();
  std::vector<int> perm;
  auto m = [](int a, int k) { return ((a % k) + k) % k; };
  if (n == 1) {
    perm = {0};
  } else if (n == 2) {
    perm = {m(v, 2), m(v + 1, 2)};
  } else if (n == 3) {
    static const auto p3 = Permutations(3);
    perm = p3[static_cast<size_t>(m(v, 6))];
  } else {
    static const auto p4 = Permutations(4);
    perm = p4[static_cast<size_t>(m(v, 24))];
  }
  std::vector<std::string> placed(n);
  for (size_t i = 0; i < n; ++i) placed[static_cast<size_t>(perm[i])] = items[i];
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += placed[i];
  }
  return out;
}

void applyMasqueradedHeaders(Header& h, std::string_view profile, std::string_view flavour) {
  const Profiles& p = P();
  if (profile == "chrome" || profile == "edge") {
    bool edge = profile == "edge";
    h.Set("Sec-CH-UA", edge ? p.edge_brands : p.chrome_brands);
    h.Set("Sec-CH-UA-Mobile", "?0");
    h.Set("Sec-CH-UA-Platform", "\"Windows\"");
    h.Set("DNT", "1");
    h.Set("User-Agent", edge ? p.edge_ua : p.chrome_ua);
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (profile == "firefox") {
    h.Set("User-Agent", p.firefox_ua);
    h.Set("DNT", "1");
    h.Set("Accept-Language", "en-US,en;q=0.5");
  } else if (profile == "safari") {
    h.Set("User-Agent", p.safari_ua);
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (profile == "curl") {
    h.Set("User-Agent", p.curl_ua);
    return;
  } else {
    h.Del("User-Agent");
    return;
  }
  if (flavour == "fetch") {
    h.Set("Sec-Fetch-Mode", "cors");
    h.Set("Sec-Fetch-Dest", "empty");
    h.Set("Sec-Fetch-Site", "same-origin");
    if (profile == "chrome" || profile == "edge") SetIfAbsent(h, "Priority", "u=1, i");
    if (profile == "firefox") SetIfAbsent(h, "Priority", "u=4");
    if (profile == "safari") SetIfAbsent(h, "Priority", "u=3, i");
    SetIfAbsent(h, "Cache-Control", "no-cache");
    SetIfAbsent(h, "Pragma", "no-cache");
    SetIfAbsent(h, "Accept", "*/*");
  }
}

void TryDefaultHeadersWith(Header& h, std::string_view flavour) {
  auto uas = h.Values("User-Agent");
  if (uas.empty() || uas.front().empty()) {
    applyMasqueradedHeaders(h, "chrome", flavour);
    return;
  }
  const std::string& ua = uas.front();
  if (ua == "chrome" || ua == "edge" || ua == "firefox" || ua == "safari" || ua == "curl" ||
      ua == kPlainClientKeyword) {
    applyMasqueradedHeaders(h, ua, flavour);
  }
}

}  // namespace orvane::transport::xhttp
