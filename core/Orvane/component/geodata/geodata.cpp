#include "component/geodata/geodata.h"

#include <boost/beast/http/status.hpp>

#include "common/context/context.h"
#include "common/runtime/runtime.h"
#include "component/http/http.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>

#include "common/singleflight/singleflight.h"
#include "component/geodata/memconservative/memconservative.h"
#include "component/geodata/standard/standard.h"
#include "component/mmdb/mmdb.h"
#include "component/trie/text.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace orvane::component::geodata {

namespace fs = std::filesystem;

namespace {

struct Settings {
  bool geodata_mode = false;
  std::string loader = "memconservative";
  std::string site_matcher = "succinct";
  std::string geoip_url, mmdb_url, asn_url, geosite_url;
};

std::mutex& SettingsMu() {
  static std::mutex mu;
  return mu;
}
Settings& S() {
  static Settings s;
  return s;
}

template <class F>
auto ReadSetting(F f) {
  std::lock_guard lk(SettingsMu());
  return f(S());
}
template <class F>
void WriteSetting(F f) {
  std::lock_guard lk(SettingsMu());
  f(S());
}

std::atomic<bool> g_geosite_enable{false}, g_geoip_enable{false}, g_asn_enable{false};

std::mutex g_geosite_mu, g_geoip_mu, g_asn_mu;
bool g_geosite_verified = false;  // under g_geosite_mu
bool g_asn_verified = false;      // under g_asn_mu
int g_geoip_verified = 0;         // under g_geoip_mu: 1 GeoIP.dat, 2 MMDB

std::mutex g_registry_mu;
std::map<std::string, LoaderImplementationCreator>& Registry() {
  static std::map<std::string, LoaderImplementationCreator> r = {
      {"standard", [] { return standard::NewStandardLoader(); }},
      {"memconservative", [] { return memconservative::NewMemConservativeLoader(); }},
  };
  return r;
}

std::mutex g_downloader_mu;

Downloader& DownloaderRef() {
  static Downloader d;
  return d;
}

using DomainList = std::shared_ptr<const std::vector<router::Domain>>;
singleflight::Group<DomainList>& DomainListCache() {
  static singleflight::Group<DomainList> g(true);
  return g;
}
singleflight::Group<router::DomainMatcherPtr>& DomainMatcherCache() {
  static singleflight::Group<router::DomainMatcherPtr> g(true);
  return g;
}
singleflight::Group<router::IPMatcherPtr>& IPMatcherCache() {
  static singleflight::Group<router::IPMatcherPtr> g(true);
  return g;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Only "does not exist" counts as missing; any other error of the test falls through.
bool Missing(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return st.type() == fs::file_type::not_found;
}

Status Remove(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Fail(Error::FromCode(ec, "remove " + path + ": " + ec.message()));
  return Ok();
}

// The steps shared by GeoSite.dat and GeoIP.dat: download when missing, verify when not yet
// verified, replace once when invalid.
struct DatTexts {
  const char* missing;
  const char* download_failed;
  const char* finished;
  const char* invalid;
  const char* remove_failed;
};

Status InitDat(const std::string& path, const std::string& url, const std::string& file_name,
               bool& verified, const DatTexts& t) {
  if (Missing(path)) {
    log::Infoln(t.missing);
    if (auto st = DownloadToPath(url, path); !st) {
      return Fail(Errorf(t.download_failed, st.error().Text()));
    }
    log::Infoln(t.finished);
    verified = false;
  }
  if (!verified) {
    if (auto st = Verify(file_name); !st) {
      log::Warnln(t.invalid, st.error().Text());
      if (auto rm = Remove(path); !rm) return Fail(Errorf(t.remove_failed, rm.error().Text()));
      if (auto dl = DownloadToPath(url, path); !dl) {
        return Fail(Errorf(t.download_failed, dl.error().Text()));
      }
    }
    verified = true;
  }
  return Ok();
}

}  // namespace

void SetGeodataMode(bool on) {
  WriteSetting([&](Settings& s) { s.geodata_mode = on; });
}
bool GeodataMode() {
  return ReadSetting([](Settings& s) { return s.geodata_mode; });
}
void SetLoader(const std::string& name) {
  WriteSetting([&](Settings& s) { s.loader = name == "memc" ? "memconservative" : name; });
}
std::string LoaderName() {
  return ReadSetting([](Settings& s) { return s.loader; });
}
void SetSiteMatcher(const std::string& name) {
  WriteSetting([&](Settings& s) {
    s.site_matcher = (name == "mph" || name == "hybrid") ? "mph" : "succinct";
  });
}
std::string SiteMatcherName() {
  return ReadSetting([](Settings& s) { return s.site_matcher; });
}
void SetGeoIpUrl(const std::string& url) {
  WriteSetting([&](Settings& s) { s.geoip_url = url; });
}
std::string GeoIpUrl() {
  return ReadSetting([](Settings& s) { return s.geoip_url; });
}
void SetMmdbUrl(const std::string& url) {
  WriteSetting([&](Settings& s) { s.mmdb_url = url; });
}
std::string MmdbUrl() {
  return ReadSetting([](Settings& s) { return s.mmdb_url; });
}
void SetASNUrl(const std::string& url) {
  WriteSetting([&](Settings& s) { s.asn_url = url; });
}
std::string ASNUrl() {
  return ReadSetting([](Settings& s) { return s.asn_url; });
}
void SetGeoSiteUrl(const std::string& url) {
  WriteSetting([&](Settings& s) { s.geosite_url = url; });
}
std::string GeoSiteUrl() {
  return ReadSetting([](Settings& s) { return s.geosite_url; });
}

bool GeoSiteEnable() { return g_geosite_enable.load(); }
bool GeoIpEnable() { return g_geoip_enable.load(); }
bool ASNEnable() { return g_asn_enable.load(); }

Result<std::vector<router::CIDR>> Loader::LoadGeoIP(const std::string& code) {
  return impl_->LoadIPByPath(constant::path::Path().GeoIPFileName(), code);
}

Result<std::vector<router::Domain>> Loader::LoadGeoSite(const std::string& list) {
  return impl_->LoadSiteByPath(constant::path::Path().GeoSiteFileName(), list);
}

void RegisterGeoDataLoaderImplementationCreator(const std::string& name,
                                                LoaderImplementationCreator creator) {
  std::lock_guard lk(g_registry_mu);
  Registry()[name] = std::move(creator);
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name) {
  LoaderImplementationCreator creator;
  {
    std::lock_guard lk(g_registry_mu);
    auto it = Registry().find(name);
    if (it == Registry().end()) return Fail(Errorf("unable to locate GeoData loader %s", name));
    creator = it->second;
  }
  return std::make_unique<Loader>(creator());
}

Downloader HttpDownloader(std::shared_ptr<const http::Client> client,
                          boost::asio::any_io_executor loop) {
  return [client = std::move(client), loop = std::move(loop)](
             const std::string& url, std::chrono::seconds timeout) -> Result<DownloadResponse> {
    auto done = std::make_shared<std::promise<Result<http::Response>>>();
    auto answer = done->get_future();
    runtime::Spawn(
        loop,
        [client, url, timeout, done]() -> boost::asio::awaitable<void> {
          auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
          Result<http::Response> r = Fail("download did not run");
          try {
            r = co_await client->Request(ctx, url, "GET", {}, std::nullopt);
          } catch (...) {
            cancel();
            done->set_value(Fail("download failed"));
            throw;  // a fault: reported by the task boundary
          }
          cancel();
          done->set_value(std::move(r));
        },
        "geodata download");
    Result<http::Response> result = Fail("download did not run");
    try {
      result = answer.get();
    } catch (const std::future_error&) {
      // The loop stopped before the request ran.
    }
    if (!result) return Fail(result.error());
    DownloadResponse out;
    out.status = result->StatusCode;
    out.reason = std::string(boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(result->StatusCode)));
    out.body = std::move(result->Body);
    return out;
  };
}

void SetDownloader(Downloader d) {
  std::lock_guard lk(g_downloader_mu);
  DownloaderRef() = std::move(d);
}

Status DownloadToPath(const std::string& url, const std::string& path) {
  Downloader d;
  {
    std::lock_guard lk(g_downloader_mu);
    d = DownloaderRef();
  }
  if (!d) return Fail("no HTTP client for geo-data downloads");
  auto resp = d(url, std::chrono::seconds(90));
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("%d %s", static_cast<int64_t>(resp->status), resp->reason));
  }
  static std::atomic<uint64_t> counter{0};
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(Errorf("open %s: %s", tmp, std::strerror(errno)));
    std::error_code perm_ec;  // the file still works with the process's default mode
    fs::permissions(tmp, fs::perms(0644), fs::perm_options::replace, perm_ec);
    out.write(resp->body.data(), static_cast<std::streamsize>(resp->body.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return Fail(Errorf("write %s: %s", tmp, std::strerror(errno)));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail(Error::FromCode(ec, "rename " + tmp + ": " + ec.message()));
  }
  return Ok();
}

Status InitGeoSite() {
  g_geosite_enable = true;
  std::lock_guard lk(g_geosite_mu);
  const std::string path = constant::path::Path().GeoSite();
  return InitDat(path, GeoSiteUrl(), constant::path::Path().GeoSiteFileName(), g_geosite_verified,
                 {"Can't find GeoSite.dat, start download", "can't download GeoSite.dat: %s",
                  "Download GeoSite.dat finish", "GeoSite.dat invalid, remove and download: %s",
                  "can't remove invalid GeoSite.dat: %s"});
}

Status InitGeoIP() {
  g_geoip_enable = true;
  std::lock_guard lk(g_geoip_mu);
  if (GeodataMode()) {
    const std::string path = constant::path::Path().GeoIP();
    bool verified = g_geoip_verified == 1;
    auto st = InitDat(path, GeoIpUrl(), constant::path::Path().GeoIPFileName(), verified,
                      {"Can't find GeoIP.dat, start download", "can't download GeoIP.dat: %s",
                       "Download GeoIP.dat finish", "GeoIP.dat invalid, remove and download: %s",
                       "can't remove invalid GeoIP.dat: %s"});
    if (verified) {
      g_geoip_verified = 1;
    } else if (g_geoip_verified == 1) {
      g_geoip_verified = 0;  // a fresh download made it unverified
    }
    return st;
  }
  const std::string path = constant::path::Path().MMDB();
  if (Missing(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto st = DownloadToPath(MmdbUrl(), path); !st) {
      return Fail(Errorf("can't download MMDB: %s", st.error().Text()));
    }
  }
  if (g_geoip_verified != 2) {
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto rm = Remove(path); !rm) {
        return Fail(Errorf("can't remove invalid MMDB: %s", rm.error().Text()));
      }
      if (auto dl = DownloadToPath(MmdbUrl(), path); !dl) {
        return Fail(Errorf("can't download MMDB: %s", dl.error().Text()));
      }
    }
    g_geoip_verified = 2;
  }
  return Ok();
}

Status InitASN() {
  g_asn_enable = true;
  std::lock_guard lk(g_asn_mu);
  const std::string path = constant::path::Path().ASN();
  if (Missing(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto st = DownloadToPath(ASNUrl(), path); !st) {
      return Fail(Errorf("can't download ASN.mmdb: %s", st.error().Text()));
    }
    log::Infoln("Download ASN.mmdb finish");
    g_asn_verified = false;
  }
  if (!g_asn_verified) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto rm = Remove(path); !rm) {
        return Fail(Errorf("can't remove invalid ASN: %s", rm.error().Text()));
      }
      if (auto dl = DownloadToPath(ASNUrl(), path); !dl) {
        return Fail(Errorf("can't download ASN: %s", dl.error().Text()));
      }
    }
    g_asn_verified = true;
  }
  return Ok();
}

Status Verify(const std::string& name) {
  if (name == constant::path::Path().GeoSiteFileName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return Ok();
  }
  if (name == constant::path::Path().GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return Ok();
  }
  return Fail("not support name");
}

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(const std::string& code_in) {
  std::string_view code = code_in;
  if (code.empty()) return Fail("country code could not be empty");
  bool negate = false;
  if (code.front() == '!') {
    negate = true;
    code.remove_prefix(1);
    if (code.empty()) return Fail("country code could not be empty");
  }
  const std::string lower = trie::ToLower(code);
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t at = lower.find('@', start);
    pieces.push_back(lower.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string list_name(TrimSpace(pieces[0]));
  std::vector<std::string> attrs;
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto a = TrimSpace(pieces[i]);
    if (!a.empty()) attrs.emplace_back(a);
  }
  if (list_name.empty()) return Fail(Errorf("empty listname in rule: %s", lower));
  std::string key = list_name;
  if (!attrs.empty()) {
    key += "@";
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (i) key += ",";
      key += attrs[i];
    }
  }
  auto outcome = DomainMatcherCache().Do(key, [&]() -> std::pair<router::DomainMatcherPtr, Error> {
    log::Infoln("Load GeoSite rule: %s", key);
    auto lists = DomainListCache().Do(list_name, [&]() -> std::pair<DomainList, Error> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return {nullptr, loader.error()};
      auto domains = (*loader)->LoadGeoSite(list_name);
      if (!domains) return {nullptr, domains.error()};
      return {std::make_shared<const std::vector<router::Domain>>(std::move(*domains)), Error()};
    });
    if (lists.err) {
      if (!lists.shared) DomainListCache().Forget(list_name);
      return {nullptr, lists.err};
    }
    std::vector<router::Domain> kept;
    if (!attrs.empty()) {
      for (const auto& d : *lists.val) {
        bool all = true;
        for (const auto& a : attrs) {
          bool has = false;
          for (const auto& da : d.attribute) has = has || router::EqualFold(da.key, a);
          all = all && has;
        }
        if (all) kept.push_back(d);
      }
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", lower);
    } else {
      if (lower.find('@') != std::string::npos) log::Warnln("empty attribute list: %s", lower);
      kept = *lists.val;
    }
    auto m = SiteMatcherName() == "mph" ? router::NewMphMatcherGroup(kept)
                                        : router::NewSuccinctMatcherGroup(kept);
    if (!m) return {nullptr, m.error()};
    return {std::move(*m), Error()};
  });
  if (outcome.err) {
    if (!outcome.shared) DomainMatcherCache().Forget(key);
    return Fail(outcome.err);
  }
  if (negate) return router::NewNotDomainMatcherGroup(outcome.val);
  return outcome.val;
}

Result<router::IPMatcherPtr> LoadGeoIPMatcher(const std::string& code_in) {
  std::string_view code = code_in;
  if (code.empty()) return Fail("country code could not be empty");
  bool negate = false;
  if (code.front() == '!') {
    negate = true;
    code.remove_prefix(1);
  }
  const std::string lower = trie::ToLower(code);
  auto outcome = IPMatcherCache().Do(lower, [&]() -> std::pair<router::IPMatcherPtr, Error> {
    log::Infoln("Load GeoIP rule: %s", lower);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return {nullptr, loader.error()};
    auto cidrs = (*loader)->LoadGeoIP(lower);
    if (!cidrs) return {nullptr, cidrs.error()};
    auto m = router::NewGeoIPMatcher(*cidrs);
    if (!m) return {nullptr, m.error()};
    return {std::move(*m), Error()};
  });
  if (outcome.err) {
    if (!outcome.shared) {
      IPMatcherCache().Forget(lower);
      log::Warnln("Load GeoIP rule: %s", lower);
    }
    return Fail(outcome.err);
  }
  if (negate) return router::NewNotIpMatcherGroup(outcome.val);
  return outcome.val;
}

void ClearGeoSiteCache() {
  DomainListCache().Reset();
  DomainMatcherCache().Reset();
}

void ClearGeoIPCache() { IPMatcherCache().Reset(); }

void ResetForTest() {
  ClearGeoSiteCache();
  ClearGeoIPCache();
  {
    std::lock_guard a(g_geosite_mu), b(g_geoip_mu), c(g_asn_mu);
    g_geosite_verified = false;
    g_asn_verified = false;
    g_geoip_verified = 0;
  }
  g_geosite_enable = g_geoip_enable = g_asn_enable = false;
  WriteSetting([](Settings& s) { s = Settings(); });
}

}  // namespace orvane::component::geodata
