// Where rule-set content comes from, and the loop that loads and refreshes it. This is the rule
// providers' own small fetcher until the engine's shared resource fetcher exists: a file vehicle
// (watched by its stamp), an HTTP vehicle (the engine's HTTP client, entity tags with
// If-None-Match, downloads kept in a file) and the fetcher that loads, compares by MD5, parses,
// installs and refreshes on an injected clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "component/http/http.h"
#include "constant/provider/provider.h"

namespace orvane::rules::provider {

using constant::provider::Vehicle;
using VehiclePtr = std::shared_ptr<Vehicle>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// One HTTP GET: the address, the request headers, the most body bytes to accept and the proxy the
// download goes through ("" to follow the rules).
using HttpGet = std::function<constant::provider::Task<Result<component::http::Response>>(
    const context::Context& ctx, const std::string& url, const component::http::Header& header,
    uint64_t body_limit, const std::string& proxy)>;
// The engine's HTTP client as an HttpGet.
HttpGet ClientHttpGet(std::shared_ptr<const component::http::Client> client);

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
// An HTTP vehicle remembers the entity tag of its last download (with the content's hash) and
// asks with If-None-Match; a 304 reads as unchanged content. size_limit 0: the client's default.
VehiclePtr NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                          component::http::Header header, std::chrono::seconds timeout,
                          int64_t size_limit, HttpGet get);

// What the fetcher needs from its owner: the clock its timers run on, the wall time of update
// stamps, and the executor its refresh task runs on.
struct FetcherDeps {
  orvane::clock::ClockPtr clock = orvane::clock::System();
  WallClock wall = [] { return orvane::clock::System()->WallNow(); };
  boost::asio::any_io_executor executor;
  // How often a file vehicle's stamp is compared.
  std::chrono::milliseconds file_check = std::chrono::seconds(1);
};

// Reads a provider's entry of the rule-set bundle: its bytes and its time in the archive.
struct BundleContent {
  std::vector<uint8_t> bytes;
  std::chrono::system_clock::time_point mod_time;
};
using BundleReader = std::function<Result<BundleContent>()>;

template <class T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(T)>;

  // bundle (may be empty) is read on the first load when the vehicle's file is missing or does
  // not parse.
  Fetcher(std::string name, std::chrono::seconds interval, VehiclePtr vehicle, BundleReader bundle,
          Parser parser, OnUpdate on_update, FetcherDeps deps);
  ~Fetcher();

  const std::string& Name() const { return name_; }
  const VehiclePtr& GetVehicle() const { return vehicle_; }
  std::chrono::system_clock::time_point UpdatedAt() const;

  // The first load (the file when it exists, else the vehicle) and the start of the refresh.
  constant::provider::Task<Status> Initial();
  // Loads again now.
  constant::provider::Task<Status> Update();
  // Loads the given content as a refresh would and writes it to the vehicle's path. Returns
  // whether it was the same as what is loaded.
  constant::provider::Task<Result<bool>> SideUpdate(std::vector<uint8_t> content);
  // Stops the refresh task.
  void Close();

 private:
  struct Shared;
  constant::provider::Task<Status> Load(std::vector<uint8_t> bytes, utils::HashType hash,
                                        bool write);
  constant::provider::Task<void> Refresh(std::shared_ptr<Shared> shared);

  std::string name_;
  std::chrono::seconds interval_;
  VehiclePtr vehicle_;
  BundleReader bundle_;
  Parser parser_;
  OnUpdate on_update_;
  FetcherDeps deps_;
  async::Mutex load_lock_;
  mutable std::mutex mu_;  // guards the fields below
  utils::HashType hash_;
  bool loaded_ = false;
  std::chrono::system_clock::time_point updated_at_{};
  FileStamp stamp_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane::rules::provider
