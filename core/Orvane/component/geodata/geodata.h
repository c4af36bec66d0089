// The front of the engine's geo data: the geo-data settings, making sure each geo-data file exists
// in the engine home directory and is usable before the first rule that needs it is built
// (downloading a missing or unusable file), the loader registry, and shared cached matchers: one
// domain matcher per GeoSite list (with an optional attribute filter and negation) and one IP
// matcher per GeoIP code (with an optional negation). Settings and state belong to one GeoData
// object, owned by the engine's root.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/singleflight/singleflight.h"
#include "component/geodata/router/loader.h"
#include "component/geodata/router/matchers.h"
#include "component/http/http.h"
#include "component/mmdb/mmdb.h"
#include "constant/path/path.h"

namespace orvane::component::geodata {

// A loader implementation wrapped with the engine's current file names.
class Loader {
 public:
  Loader(router::LoaderImplementationPtr impl, constant::path::RecordPtr paths)
      : impl_(std::move(impl)), paths_(std::move(paths)) {}
  Result<std::vector<router::CIDR>> LoadGeoIP(const std::string& code);
  Result<std::vector<router::Domain>> LoadGeoSite(const std::string& list);
  router::LoaderImplementation& Impl() { return *impl_; }

 private:
  router::LoaderImplementationPtr impl_;
  constant::path::RecordPtr paths_;
};

// A new loader of that name ("standard" or "memconservative") over the files of paths: "unable
// to locate GeoData loader %s" for any other name.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name,
                                                 const constant::path::RecordPtr& paths);

// The HTTP GET behind downloads (the engine's own HTTP client in production, a fake in tests).
struct DownloadResponse {
  int status = 0;
  std::string reason;  // reason phrase, e.g. "Not Found"
  std::string body;
};
using Downloader =
    std::function<Result<DownloadResponse>(const std::string& url, std::chrono::seconds timeout)>;
// A GET through the engine's HTTP client, run on `loop` (a worker of the engine's runtime) while
// the calling thread, a blocking path (start-up, the updater), waits for it.
Downloader HttpDownloader(std::shared_ptr<const http::Client> client,
                          boost::asio::any_io_executor loop);

// The geo-data settings of one engine (geodata-mode, geodata-loader, geosite-matcher, the
// geox-url addresses, and the downloader). One immutable snapshot: a change builds a new one and
// swaps it in, so readers see the old or the new value, never a mix.
class Settings {
 public:
  // The names the configuration applier calls.
  void SetGeodataMode(bool on);
  // "memc" stands for "memconservative"; other names are stored as given.
  void SetLoader(const std::string& name);
  // "mph" for "mph" and "hybrid", "succinct" for anything else.
  void SetSiteMatcher(const std::string& name);
  void SetGeoIpUrl(const std::string& url);
  void SetMmdbUrl(const std::string& url);
  void SetASNUrl(const std::string& url);
  void SetGeoSiteUrl(const std::string& url);
  // None until the engine's root installs its HTTP client's.
  void SetDownloader(Downloader d);

  bool GeodataMode() const { return Load()->geodata_mode; }
  std::string LoaderName() const { return Load()->loader; }
  std::string SiteMatcherName() const { return Load()->site_matcher; }
  std::string GeoIpUrl() const { return Load()->geoip_url; }
  std::string MmdbUrl() const { return Load()->mmdb_url; }
  std::string ASNUrl() const { return Load()->asn_url; }
  std::string GeoSiteUrl() const { return Load()->geosite_url; }

 private:
  friend class GeoData;
  struct Values {
    bool geodata_mode = false;
    std::string loader = "memconservative";
    std::string site_matcher = "succinct";
    std::string geoip_url, mmdb_url, asn_url, geosite_url;
    Downloader downloader;
  };
  std::shared_ptr<const Values> Load() const;
  template <class F>
  void Change(F f);
  mutable std::mutex mu_;  // guards only the pointer
  std::shared_ptr<const Values> values_ = std::make_shared<const Values>();
};
using SettingsPtr = std::shared_ptr<Settings>;

// The geo data of one engine: makes sure each geo-data file exists in the engine home directory
// and is usable before the first rule that needs it is built, and shares the cached matchers.
// The engine's root owns one; the geo rules receive it when they are parsed.
class GeoData {
 public:
  // The files live in the home directory of paths.
  GeoData(SettingsPtr settings, constant::path::RecordPtr paths);
  // For a parse that only checks a document: the initialisations succeed without the files (an
  // apply downloads a missing one) and every matcher is empty; nothing on disk or on the network
  // is touched.
  static std::shared_ptr<GeoData> CheckOnly();
  Settings& GetSettings() const { return *settings_; }
  const constant::path::RecordPtr& Paths() const { return paths_; }
  // The country and ASN databases of the MMDB geo rules.
  mmdb::Databases& Mmdb() const { return *mmdb_; }

  // GET url within 90 seconds and store the body at path. Only a 2xx answer is stored, and it is
  // written to a temporary file beside path and renamed into place, so path never holds a
  // partial or error body.
  Status DownloadToPath(const std::string& url, const std::string& path) const;

  Status InitGeoSite();
  Status InitGeoIP();
  Status InitASN();
  // Set on entry to the init operations, never cleared.
  bool GeoSiteEnable() const { return geosite_enable_.load(); }
  bool GeoIpEnable() const { return geoip_enable_.load(); }
  bool ASNEnable() const { return asn_enable_.load(); }

  // Checks a geo-data file by loading its "CN" entry; "not support name" for other names.
  Status Verify(const std::string& name);

  Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(const std::string& code);
  Result<router::IPMatcherPtr> LoadGeoIPMatcher(const std::string& code);

  void ClearGeoSiteCache();
  void ClearGeoIPCache();

 private:
  struct DatTexts;
  Status InitDat(const std::string& path, const std::string& url, const std::string& file_name,
                 bool& verified, const DatTexts& t);

  SettingsPtr settings_;
  constant::path::RecordPtr paths_;
  mmdb::DatabasesPtr mmdb_;
  bool check_only_ = false;
  std::atomic<bool> geosite_enable_{false}, geoip_enable_{false}, asn_enable_{false};
  std::mutex geosite_mu_, geoip_mu_, asn_mu_;
  bool geosite_verified_ = false;  // under geosite_mu_
  bool asn_verified_ = false;      // under asn_mu_
  int geoip_verified_ = 0;         // under geoip_mu_: 1 GeoIP.dat, 2 MMDB
  singleflight::Group<std::shared_ptr<const std::vector<router::Domain>>> domain_lists_{true};
  singleflight::Group<router::DomainMatcherPtr> domain_matchers_{true};
  singleflight::Group<router::IPMatcherPtr> ip_matchers_{true};
};
using GeoDataPtr = std::shared_ptr<GeoData>;

}  // namespace orvane::component::geodata
