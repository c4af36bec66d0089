// The front of the engine's geo data: the geo-data settings, making sure each geo-data file exists
// in the engine home directory and is usable before the first rule that needs it is built
// (downloading a missing or unusable file), the loader registry, and shared cached matchers: one
// domain matcher per GeoSite list (with an optional attribute filter and negation) and one IP
// matcher per GeoIP code (with an optional negation).
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "component/geodata/router/loader.h"
#include "component/geodata/router/matchers.h"
#include "component/http/http.h"

namespace orvane::component::geodata {

// Settings, one copy per process; readers see the old or the new value.
void SetGeodataMode(bool on);
bool GeodataMode();
// "memc" stands for "memconservative"; other names are stored as given.
void SetLoader(const std::string& name);
std::string LoaderName();
// "mph" for "mph" and "hybrid", "succinct" for anything else.
void SetSiteMatcher(const std::string& name);
std::string SiteMatcherName();
void SetGeoIpUrl(const std::string& url);
std::string GeoIpUrl();
void SetMmdbUrl(const std::string& url);
std::string MmdbUrl();
void SetASNUrl(const std::string& url);
std::string ASNUrl();
void SetGeoSiteUrl(const std::string& url);
std::string GeoSiteUrl();

// Set on entry to the init operations, never cleared.
bool GeoSiteEnable();
bool GeoIpEnable();
bool ASNEnable();

// A loader implementation wrapped with the engine's current file names.
class Loader {
 public:
  explicit Loader(router::LoaderImplementationPtr impl) : impl_(std::move(impl)) {}
  Result<std::vector<router::CIDR>> LoadGeoIP(const std::string& code);
  Result<std::vector<router::Domain>> LoadGeoSite(const std::string& list);
  router::LoaderImplementation& Impl() { return *impl_; }

 private:
  router::LoaderImplementationPtr impl_;
};

using LoaderImplementationCreator = std::function<router::LoaderImplementationPtr()>;
void RegisterGeoDataLoaderImplementationCreator(const std::string& name,
                                                LoaderImplementationCreator creator);
// A new loader of that name: "unable to locate GeoData loader %s" when there is none.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name);

// The HTTP GET behind downloads (the engine's own HTTP client in production, a fake in tests).
struct DownloadResponse {
  int status = 0;
  std::string reason;  // reason phrase, e.g. "Not Found"
  std::string body;
};
using Downloader =
    std::function<Result<DownloadResponse>(const std::string& url, std::chrono::seconds timeout)>;
// Installs the downloader (none until the engine's root installs its HTTP client's).
void SetDownloader(Downloader d);
// A GET through the engine's HTTP client, run on `loop` (a worker of the engine's runtime) while
// the calling thread, a blocking path (start-up, the updater), waits for it.
Downloader HttpDownloader(std::shared_ptr<const http::Client> client,
                          boost::asio::any_io_executor loop);

// GET url within 90 seconds and store the body at path. Only a 2xx answer is stored, and it is
// written to a temporary file beside path and renamed into place, so path never holds a partial
// or error body.
Status DownloadToPath(const std::string& url, const std::string& path);

Status InitGeoSite();
Status InitGeoIP();
Status InitASN();

// Checks a geo-data file by loading its "CN" entry; "not support name" for other names.
Status Verify(const std::string& name);

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(const std::string& code);
Result<router::IPMatcherPtr> LoadGeoIPMatcher(const std::string& code);

void ClearGeoSiteCache();
void ClearGeoIPCache();

// Test support: forget verified states and enabled flags, empty the caches and restore the
// settings' start values.
void ResetForTest();

}  // namespace orvane::component::geodata
