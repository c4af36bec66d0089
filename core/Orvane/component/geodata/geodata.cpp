/*
 * Prepares the geo-data files on disk and turns their entries into shared matchers. An init call
 * holds the mutex of its own file kind, downloads the file if it is absent, checks it, and
 * replaces it if the check fails; the verified marks let later calls skip the check. The check for
 * the .dat files goes through the same matcher loading that rules use, so it also fills the cache.
 * Loading runs from a code string to a cache key, then through a loader chosen from the settings,
 * to a matcher that callers share. Settings are read from snapshots, so a lock on them is not held
 * during a download or a decode.
 */
#include "component/geodata/geodata.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "common/context/context.h"
#include "common/singleflight/singleflight.h"
#include "common/strings/strings.h"
#include "component/geodata/memconservative/memconservative.h"
#include "component/geodata/standard/standard.h"
#include "component/http/http.h"
#include "component/mmdb/mmdb.h"
#include "component/trie/text.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace orvane::component::geodata {

namespace fs = std::filesystem;

namespace {

using DomainList = std::shared_ptr<const std::vector<router::Domain>>;

// Only "does not exist" counts as missing; any other error of the test falls through.
bool Missing(const std::string& path) {
  std::error_code ec;
  // The overload with an error code does not throw. A path that cannot be examined, for instance
  // for lack of permission, gets a type other than not_found, so no download is started for it.
  auto st = fs::status(path, ec);
  return st.type() == fs::file_type::not_found;
}

// Removing a file that is already gone succeeds: fs::remove then returns false and leaves ec
// clear.
Status Remove(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Fail(Error::FromCode(ec, "remove " + path + ": " + ec.message()));
  return Ok();
}

}  // namespace

// Copies the current values, lets f edit the copy, then swaps the pointer. A reader that already
// holds a snapshot keeps it unchanged. f runs with mu_ held and the mutex is not recursive, so f
// must not call Load or another setter.
template <class F>
void Settings::Change(F f) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<Values>(*values_);
  f(*next);
  values_ = std::move(next);
}

// The lock covers only the copy of the pointer. Two getters called in a row may see two different
// snapshots; code that needs several values to agree must take one snapshot and read them all from
// it.
std::shared_ptr<const Settings::Values> Settings::Load() const {
  std::lock_guard lk(mu_);
  return values_;
}

void Settings::SetGeodataMode(bool on) {
  Change([&](Values& v) { v.geodata_mode = on; });
}
void Settings::SetLoader(const std::string& name) {
  Change([&](Values& v) { v.loader = name == "memc" ? "memconservative" : name; });
}
void Settings::SetSiteMatcher(const std::string& name) {
  Change([&](Values& v) { v.site_matcher = (name == "mph" || name == "hybrid") ? "mph" : "succinct"; });
}
void Settings::SetGeoIpUrl(const std::string& url) {
  Change([&](Values& v) { v.geoip_url = url; });
}
void Settings::SetMmdbUrl(const std::string& url) {
  Change([&](Values& v) { v.mmdb_url = url; });
}
void Settings::SetASNUrl(const std::string& url) {
  Change([&](Values& v) { v.asn_url = url; });
}
void Settings::SetGeoSiteUrl(const std::string& url) {
  Change([&](Values& v) { v.geosite_url = url; });
}
void Settings::SetDownloader(Downloader d) {
  Change([&](Values& v) { v.downloader = std::move(d); });
}

// The file name is asked from paths_ on each call instead of being stored at construction, so a
// long-lived loader follows the record.
Result<std::vector<router::CIDR>> Loader::LoadGeoIP(const std::string& code) {
  return impl_->LoadIPByPath(paths_->GeoIPFileName(), code);
}

Result<std::vector<router::Domain>> Loader::LoadGeoSite(const std::string& list) {
  return impl_->LoadSiteByPath(paths_->GeoSiteFileName(), list);
}

// Each call builds a new loader, so whatever a loader keeps of its decoded data goes when that
// loader is dropped. The caches that last are the groups in GeoData.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name,
                                                 const constant::path::RecordPtr& paths) {
  router::LoaderImplementationPtr impl;
  if (name == "standard") {
    impl = standard::NewStandardLoader(paths->HomeDir());
  } else if (name == "memconservative") {
    impl = memconservative::NewMemConservativeLoader(paths->HomeDir());
  } else {
    return Fail(Errorf("unable to locate GeoData loader %s", name));
  }
  return std::make_unique<Loader>(std::move(impl), paths);
}

// The returned function owns its client and executor, so it stays usable after the caller's own
// copies are gone.
Downloader HttpDownloader(std::shared_ptr<const http::Client> client,
                          boost::asio::any_io_executor loop) {
  return [client = std::move(client), loop = std::move(loop)](
             const std::string& url, std::chrono::seconds timeout) -> Result<DownloadResponse> {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
    auto result = client->BlockingRequest(loop, ctx, url, "GET", {}, std::nullopt);
    // Releases the timeout context as soon as the request has ended, before the result is
    // examined, so this happens on success and on failure alike.
    cancel();
    if (!result) return Fail(result.error());
    DownloadResponse out;
    out.status = result->status_code;
    // The answer's own reason phrase ("404 File not found"), the standard one when it has none.
    const std::string status = result->Status();
    // Drops the code in front: "404 Not Found" becomes "Not Found". Without a space, find gives
    // npos, npos + 1 wraps to 0, and the whole string is kept.
    out.reason = status.substr(status.find(' ') + 1);
    out.body = std::move(result->body);
    return out;
  };
}

// Null settings are replaced by default ones, so the other methods can use settings_ unchecked.
// mmdb_ is built from the member paths_, not from the moved-from parameter; this relies on paths_
// being declared before mmdb_.
GeoData::GeoData(SettingsPtr settings, constant::path::RecordPtr paths)
    : settings_(settings ? std::move(settings) : std::make_shared<Settings>()),
      paths_(std::move(paths)),
      mmdb_(std::make_shared<mmdb::Databases>(paths_)) {}

std::shared_ptr<GeoData> GeoData::CheckOnly() {
  // Nothing is read: a record without a home directory stands in for the engine's.
  auto g = std::make_shared<GeoData>(
      nullptr, std::make_shared<constant::path::Record>(constant::path::HostRules(), "", false,
                                                        std::vector<std::string>{}));
  // Set before the object is handed out and not changed afterwards, which is why a plain bool is
  // enough for readers on several threads.
  g->check_only_ = true;
  return g;
}

// The steps shared by GeoSite.dat and GeoIP.dat: download when missing, verify when not yet
// verified, replace once when invalid.
struct GeoData::DatTexts {
  // missing and finished are logged as they stand; the other three are formats with one %s for the
  // error text.
  const char* missing;
  const char* download_failed;
  const char* finished;
  const char* invalid;
  const char* remove_failed;
};

// The caller must hold the mutex that guards verified. path and file_name must mean the same file,
// because the download writes to path while Verify goes by name. An error return leaves no new
// verified mark, so the next call tries again.
Status GeoData::InitDat(const std::string& path, const std::string& url, const std::string& file_name,
               bool& verified, const DatTexts& t) {
  if (Missing(path)) {
    log::Infoln(t.missing);
    if (auto st = DownloadToPath(url, path); !st) {
      return Fail(Errorf(t.download_failed, st.error().Text()));
    }
    log::Infoln(t.finished);
    // An earlier verdict was about a file that has since disappeared, so it does not carry over to
    // the new one.
    verified = false;
  }
  if (!verified) {
    if (auto st = Verify(file_name); !st) {
      log::Warnln(t.invalid, st.error().Text());
      // If the download after this removal fails, the file is simply absent, and the next call
      // starts over from the missing-file step.
      if (auto rm = Remove(path); !rm) return Fail(Errorf(t.remove_failed, rm.error().Text()));
      if (auto dl = DownloadToPath(url, path); !dl) {
        return Fail(Errorf(t.download_failed, dl.error().Text()));
      }
    }
    verified = true;
  }
  return Ok();
}

Status GeoData::DownloadToPath(const std::string& url, const std::string& path) const {
  // Copies the function out of the snapshot, so a SetDownloader call during the request neither
  // waits for it nor destroys the function being run.
  Downloader d = settings_->Load()->downloader;
  if (!d) return Fail("no HTTP client for geo-data downloads");
  auto resp = d(url, std::chrono::seconds(90));
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("%d %s", static_cast<int64_t>(resp->status), resp->reason));
  }
  // The process id keeps processes apart and the counter keeps calls within one process apart, so
  // concurrent downloads of one path do not write into each other's temporary file. With pid 4711
  // the first call for GeoSite.dat writes GeoSite.dat.tmp4711-1.
  static std::atomic<uint64_t> counter{0};
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(Errorf("open %s: %s", tmp, std::strerror(errno)));
    std::error_code perm_ec;  // the file still works with the process's default mode
    fs::permissions(tmp, fs::perms(0644), fs::perm_options::replace, perm_ec);
    out.write(resp->body.data(), static_cast<std::streamsize>(resp->body.size()));
    // Closing flushes what is still buffered, and a failure there also sets the stream's fail
    // state. The test that follows therefore covers both the write and the flush, and must come
    // after the close.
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
    // A separate error code for the clean-up, so that ec still holds the reason the rename failed.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail(Error::FromCode(ec, "rename " + tmp + ": " + ec.message()));
  }
  return Ok();
}

Status GeoData::InitGeoSite() {
  if (check_only_) return Ok();
  geosite_enable_ = true;
  // Held through the download and the check: a second caller waits here and then finds the file
  // present and verified instead of fetching it again.
  std::lock_guard lk(geosite_mu_);
  const std::string path = paths_->GeoSite();
  return InitDat(path, settings_->GeoSiteUrl(), paths_->GeoSiteFileName(),
                 geosite_verified_,
                 {"Can't find GeoSite.dat, start download", "can't download GeoSite.dat: %s",
                  "Download GeoSite.dat finish", "GeoSite.dat invalid, remove and download: %s",
                  "can't remove invalid GeoSite.dat: %s"});
}

Status GeoData::InitGeoIP() {
  if (check_only_) return Ok();
  geoip_enable_ = true;
  std::lock_guard lk(geoip_mu_);
  if (settings_->GeodataMode()) {
    const std::string path = paths_->GeoIP();
    // InitDat wants a bool, while geoip_verified_ also remembers the MMDB. A value of 2 counts as
    // unverified here, so switching from MMDB to geodata mode makes GeoIP.dat be checked.
    bool verified = geoip_verified_ == 1;
    auto st = InitDat(path, settings_->GeoIpUrl(), paths_->GeoIPFileName(), verified,
                      {"Can't find GeoIP.dat, start download", "can't download GeoIP.dat: %s",
                       "Download GeoIP.dat finish", "GeoIP.dat invalid, remove and download: %s",
                       "can't remove invalid GeoIP.dat: %s"});
    // Written back even if st is an error. Starting from 2, a failed InitDat leaves the 2 in
    // place, so the verdict on the MMDB survives; a success overwrites it with 1, and a later
    // switch back checks the MMDB again.
    if (verified) {
      geoip_verified_ = 1;
    } else if (geoip_verified_ == 1) {
      geoip_verified_ = 0;  // a fresh download made it unverified
    }
    return st;
  }
  const std::string path = paths_->MMDB();
  if (Missing(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto st = DownloadToPath(settings_->MmdbUrl(), path); !st) {
      return Fail(Errorf("can't download MMDB: %s", st.error().Text()));
    }
  }
  if (geoip_verified_ != 2) {
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto rm = Remove(path); !rm) {
        return Fail(Errorf("can't remove invalid MMDB: %s", rm.error().Text()));
      }
      if (auto dl = DownloadToPath(settings_->MmdbUrl(), path); !dl) {
        return Fail(Errorf("can't download MMDB: %s", dl.error().Text()));
      }
    }
    geoip_verified_ = 2;
  }
  return Ok();
}

// Follows the same steps as InitDat, but the check is mmdb::Verify, which takes the path and
// involves no loader or matcher cache. Its own mutex lets it run alongside the GeoIP and GeoSite
// inits.
Status GeoData::InitASN() {
  if (check_only_) return Ok();
  asn_enable_ = true;
  std::lock_guard lk(asn_mu_);
  const std::string path = paths_->ASN();
  if (Missing(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto st = DownloadToPath(settings_->ASNUrl(), path); !st) {
      return Fail(Errorf("can't download ASN.mmdb: %s", st.error().Text()));
    }
    log::Infoln("Download ASN.mmdb finish");
    asn_verified_ = false;
  }
  if (!asn_verified_) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto rm = Remove(path); !rm) {
        return Fail(Errorf("can't remove invalid ASN: %s", rm.error().Text()));
      }
      if (auto dl = DownloadToPath(settings_->ASNUrl(), path); !dl) {
        return Fail(Errorf("can't download ASN: %s", dl.error().Text()));
      }
    }
    asn_verified_ = true;
  }
  return Ok();
}

// A file that decodes but has no CN entry counts as unusable. On success the matcher stays cached
// for later rules; on failure the load forgets its key, so a replaced file is really read next
// time.
Status GeoData::Verify(const std::string& name) {
  if (name == paths_->GeoSiteFileName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return Ok();
  }
  if (name == paths_->GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return Ok();
  }
  return Fail("not support name");
}

Result<router::DomainMatcherPtr> GeoData::LoadGeoSiteMatcher(const std::string& code_in) {
  std::string_view code = code_in;
  if (code.empty()) return Fail("country code could not be empty");
  bool negate = false;
  // The mark is stripped before the key is formed, so "cn" and "!cn" share one cached matcher.
  if (code.front() == '!') {
    negate = true;
    code.remove_prefix(1);
    if (code.empty()) return Fail("country code could not be empty");
  }
  if (check_only_) return router::NewSuccinctMatcherGroup({});
  const std::string lower = trie::ToLower(code);
  std::vector<std::string> pieces;
  // Splits at each '@' and keeps empty pieces: "cn@ads" gives "cn" and "ads", and "cn@" gives "cn"
  // and "".
  for (size_t start = 0;;) {
    size_t at = lower.find('@', start);
    pieces.push_back(lower.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string list_name(strings::TrimSpace(pieces[0]));
  std::vector<std::string> attrs;
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto a = strings::TrimSpace(pieces[i]);
    if (!a.empty()) attrs.emplace_back(a);
  }
  if (list_name.empty()) return Fail(Errorf("empty listname in rule: %s", lower));
  // The key is built from the cleaned pieces, so spellings that mean the same share an entry:
  // "CN@Ads" and "cn@ @ads" both become "cn@ads", and "cn@" becomes "cn". Attribute order is kept,
  // so "cn@a@b" and "cn@b@a" are cached separately.
  std::string key = list_name;
  if (!attrs.empty()) {
    key += "@";
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (i) key += ",";
      key += attrs[i];
    }
  }
  auto outcome = domain_matchers_.Do(key, [&]() -> Result<router::DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: %s", key);
    // Decoded lists are cached under the bare list name, one level below the matchers, so "cn" and
    // "cn@ads" decode the list once and differ only in the filter.
    auto lists = domain_lists_.Do(list_name, [&]() -> Result<DomainList> {
      auto loader = GetGeoDataLoader(settings_->LoaderName(), paths_);
      if (!loader) return Fail(loader.error());
      auto domains = (*loader)->LoadGeoSite(list_name);
      if (!domains) return Fail(domains.error());
      return std::make_shared<const std::vector<router::Domain>>(std::move(*domains));
    });
    if (lists.err) {
      // A stored failure would be returned to later callers too; forgetting it lets them read the
      // file again.
      if (!lists.shared) domain_lists_.Forget(list_name);
      return Fail(lists.err);
    }
    std::vector<router::Domain> kept;
    if (!attrs.empty()) {
      for (const auto& d : *lists.val) {
        // A domain is kept only if it carries all the requested attributes, compared without
        // regard to case. More attributes therefore narrow the result.
        bool all = true;
        for (const auto& a : attrs) {
          bool has = false;
          for (const auto& da : d.attribute) has = has || router::EqualFold(da.key, a);
          all = all && has;
        }
        if (all) kept.push_back(d);
      }
      // Not an error: the result is a matcher without entries.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", lower);
    } else {
      if (lower.find('@') != std::string::npos) log::Warnln("empty attribute list: %s", lower);
      kept = *lists.val;
    }
    // The setting is read when a matcher is built. Changing it later does not affect cached
    // matchers until the cache is cleared.
    auto m = settings_->SiteMatcherName() == "mph" ? router::NewMphMatcherGroup(kept)
                                        : router::NewSuccinctMatcherGroup(kept);
    if (!m) return Fail(m.error());
    return std::move(*m);
  });
  if (outcome.err) {
    if (!outcome.shared) domain_matchers_.Forget(key);
    return Fail(outcome.err);
  }
  // The negating wrapper is made anew on each call and is not cached; only the matcher inside it
  // is shared.
  if (negate) return router::NewNotDomainMatcherGroup(outcome.val);
  return outcome.val;
}

// Works like the GeoSite loading but with a single cache, keyed by the lower-case code without its
// '!', as there are no attributes to filter by.
Result<router::IPMatcherPtr> GeoData::LoadGeoIPMatcher(const std::string& code_in) {
  std::string_view code = code_in;
  if (code.empty()) return Fail("country code could not be empty");
  bool negate = false;
  if (code.front() == '!') {
    negate = true;
    code.remove_prefix(1);
  }
  if (check_only_) return router::NewGeoIPMatcher({});
  const std::string lower = trie::ToLower(code);
  auto outcome = ip_matchers_.Do(lower, [&]() -> Result<router::IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: %s", lower);
    auto loader = GetGeoDataLoader(settings_->LoaderName(), paths_);
    if (!loader) return Fail(loader.error());
    auto cidrs = (*loader)->LoadGeoIP(lower);
    if (!cidrs) return Fail(cidrs.error());
    auto m = router::NewGeoIPMatcher(*cidrs);
    if (!m) return Fail(m.error());
    return std::move(*m);
  });
  if (outcome.err) {
    if (!outcome.shared) {
      ip_matchers_.Forget(lower);
      log::Warnln("Load GeoIP rule: %s", lower);
    }
    return Fail(outcome.err);
  }
  if (negate) return router::NewNotIpMatcherGroup(outcome.val);
  return outcome.val;
}

// Both levels have to go: with only the matchers dropped, the next build would reuse the list
// decoded from the old file. Callers keep the matchers they already hold.
void GeoData::ClearGeoSiteCache() {
  domain_lists_.Reset();
  domain_matchers_.Reset();
}

void GeoData::ClearGeoIPCache() { ip_matchers_.Reset(); }

}  // namespace orvane::component::geodata
