// Where a provider's content comes from: a local file, or an HTTP address whose downloads are
// kept in a cache file. Cache files hold subscription credentials, so they are written owner-only
// through a temporary file that is synced and renamed over the old one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/provider/provider.h"

namespace orvane::component::resource {

using constant::provider::Vehicle;
using constant::provider::VehicleType;
using VehiclePtr = std::shared_ptr<Vehicle>;
template <class T>
using Task = boost::asio::awaitable<T>;

// One HTTP GET: the address, the request headers, the most body bytes to accept (0: the client's
// default) and the proxy the download goes through ("" to follow the rules).
using HttpGet = std::function<Task<Result<http::Response>>(
    const context::Context& ctx, const std::string& url, const http::Header& header,
    uint64_t body_limit, const std::string& proxy)>;
// The engine's HTTP client as an HttpGet.
HttpGet ClientHttpGet(std::shared_ptr<const http::Client> client);

// Marks the failures of a download that got no answer (refused, reset, timed out, the body over
// its limit): the error of an HTTP vehicle's Read wraps it when its request failed. Failures of
// the file system never carry it.
const Error& ErrRequest();

// Writes b to path: missing parent folders are made (0755), the bytes go to a temporary file in
// the same folder (0600), which is synced and renamed over path. A failure reads "OP PATH: CAUSE"
// ("open /home/u/proxies/x.tmp-1a2B3c: permission denied") and carries the system's code.
Status SafeWrite(const std::string& path, std::span<const uint8_t> b);
Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path);

// The stamp of a file: a change of any part means the file was written or replaced.
struct FileStamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
  bool exists = false;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp StatFile(const std::string& path);

VehiclePtr NewFileVehicle(std::string path);

struct HTTPVehicleOptions {
  std::string url;
  std::string path;
  std::string proxy;
  http::Header header;
  std::chrono::seconds timeout{20};
  // Most body bytes kept; 0 or less: no limit but the client's default bound. A longer body is
  // cut at the limit without an error (what is cut rarely parses).
  int64_t size_limit = 0;
  HttpGet get;
  // Entity tags of downloads are kept here; without a cache file, in the vehicle for its life.
  std::shared_ptr<profile::cachefile::CacheFile> cache;
  // The engine-wide etag-support switch.
  std::function<bool()> etag_support = [] { return true; };
};

class HTTPVehicle final : public Vehicle {
 public:
  using InRead = std::function<void(const http::Response&)>;
  explicit HTTPVehicle(HTTPVehicleOptions o) : o_(std::move(o)) {}

  std::string Path() const override { return o_.path; }
  std::string Proxy() const override { return o_.proxy; }
  Task<Result<Content>> Read(const context::Context& ctx, utils::HashType old_hash) override;
  VehicleType Type() const override { return VehicleType::kHTTP; }
  std::string Url() const override { return o_.url; }
  Status Write(std::span<const uint8_t> b) override { return SafeWrite(o_.path, b); }
  // Called with every response, whatever its status.
  void SetInRead(InRead hook);

 private:
  profile::cachefile::EtagWithHash LoadTag() const;
  void StoreTag(const profile::cachefile::EtagWithHash& rec);

  HTTPVehicleOptions o_;
  mutable std::mutex mu_;
  InRead in_read_;
  profile::cachefile::EtagWithHash mem_tag_;
};

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(HTTPVehicleOptions o);
// The short form the rule providers use.
VehiclePtr NewHTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
                          std::chrono::seconds timeout, int64_t size_limit, HttpGet get);

}  // namespace orvane::component::resource
