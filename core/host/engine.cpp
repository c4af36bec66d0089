#include "core/host/engine.h"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/raw_config.h"

namespace velora::core {

const Error& ErrProxyNotFound() {
  static const Error e = Error::New("proxy not found");
  return e;
}
const Error& ErrProviderNotFound() {
  static const Error e = Error::New("external provider does not exist");
  return e;
}
const Error& ErrBadResponse() {
  static const Error e = Error::New("bad response");
  return e;
}
const Error& ErrRequestFailed() {
  static const Error e = Error::New("request failed");
  return e;
}

const char* LogLevelWord(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
    case LogLevel::kSilent: return "silent";
  }
  return "unknown";
}

namespace {

// A subscription to a log that never publishes: it only ends when closed.
class IdleLogSubscription final : public LogSubscription {
 public:
  std::optional<LogEvent> Next() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return closed_; });
    return std::nullopt;
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return orvane::Fail(orvane::Errorf("open %s: no such file or directory", path));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return orvane::Fail(orvane::Errorf("read %s: input/output error", path));
  return text;
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

Task<Status> EmptyEngine::SetHomeDir(std::string dir) {
  home_dir_ = std::move(dir);
  co_return orvane::Ok();
}

// The blocking calls are named locals, never temporaries of the co_await expression: g++ 12
// destroys a capturing lambda temporary there twice.
Task<Status> EmptyEngine::ValidateConfig(std::string path) {
  auto decode = [&path]() -> Status {
    auto text = ReadWholeFile(path);
    if (!text) return orvane::Fail(text.error());
    auto raw = orvane::config::UnmarshalRawConfig(*text);
    if (!raw) return orvane::Fail(raw.error());
    return orvane::Ok();
  };
  co_return co_await blocking_.Run(decode);
}

Task<Result<json::value>> EmptyEngine::GetConfig(std::string path) {
  auto decode = [&path]() -> Result<json::value> {
    auto text = ReadWholeFile(path);
    if (!text) return orvane::Fail(text.error());
    auto raw = orvane::config::UnmarshalRawConfig(*text);
    if (!raw) return orvane::Fail(raw.error());
    return orvane::config::RawConfigToJson(*raw);
  };
  co_return co_await blocking_.Run(decode);
}

Task<Status> EmptyEngine::SetupConfig(SetupParams) { co_return orvane::Fail(kUnavailable); }
Task<Status> EmptyEngine::UpdateConfig(UpdateParams) { co_return orvane::Ok(); }
// Removes the provider files of one profile: <home>/profiles/providers/<id>, then the providers
// folder when that was the last profile's.
Task<Status> EmptyEngine::ClearEffect(int64_t profile_id) {
  if (profile_id <= 0) co_return orvane::Fail("invalid profile id");
  auto remove = [this, profile_id]() -> Status {
    auto providers = std::filesystem::path(home_dir_) / "profiles" / "providers";
    std::error_code ec;
    std::filesystem::remove_all(providers / std::to_string(profile_id), ec);
    if (ec) return orvane::Fail(Error::FromCode(ec));
    std::error_code ignored;
    if (std::filesystem::is_empty(providers, ignored) && !ignored)
      std::filesystem::remove(providers, ignored);
    return orvane::Ok();
  };
  co_return co_await blocking_.Run(remove);
}
Task<Status> EmptyEngine::StartListeners() { co_return orvane::Ok(); }
Task<Status> EmptyEngine::StopListeners() { co_return orvane::Ok(); }
Task<Status> EmptyEngine::Shutdown() { co_return orvane::Ok(); }

Task<Status> EmptyEngine::ForceGC() {
  co_await blocking_.Run([] { ::malloc_trim(0); });
  co_return orvane::Ok();
}

Task<Status> EmptyEngine::ResetConnections() { co_return orvane::Ok(); }

Task<Result<json::value>> EmptyEngine::Proxies() {
  json::object o;
  o["proxies"] = json::object();
  o["all"] = json::array();
  co_return json::value(std::move(o));
}

Task<Status> EmptyEngine::ChangeProxy(std::string, std::string) {
  co_return orvane::Fail("Not found group");
}

Task<Result<int64_t>> EmptyEngine::TestDelay(std::string, std::string,
                                             std::chrono::milliseconds) {
  co_return orvane::Fail(ErrProxyNotFound());
}

Task<Result<json::value>> EmptyEngine::Traffic(bool, bool) {
  json::object o;
  o["up"] = 0;
  o["down"] = 0;
  co_return json::value(std::move(o));
}

Task<Status> EmptyEngine::ResetTraffic() { co_return orvane::Ok(); }

Task<Result<json::value>> EmptyEngine::Connections() {
  json::object o;
  o["downloadTotal"] = 0;
  o["uploadTotal"] = 0;
  o["connections"] = json::array();
  auto memory = co_await Memory();
  o["memory"] = memory ? *memory : 0;
  co_return json::value(std::move(o));
}

Task<Status> EmptyEngine::CloseConnections() { co_return orvane::Ok(); }
Task<Result<bool>> EmptyEngine::CloseConnection(std::string) { co_return false; }

Task<Result<uint64_t>> EmptyEngine::Memory() {
  co_return co_await blocking_.Run([] { return ResidentBytes(); });
}

Task<Result<json::value>> EmptyEngine::ExternalProviders() { co_return json::value(json::array()); }
Task<Result<json::value>> EmptyEngine::ExternalProvider(std::string) {
  co_return json::value(nullptr);
}
Task<bool> EmptyEngine::HasProxy(std::string) { co_return false; }
Task<bool> EmptyEngine::HasExternalProvider(std::string) { co_return false; }
Task<Status> EmptyEngine::UpdateProvider(std::string) {
  co_return orvane::Fail(ErrProviderNotFound());
}
Task<Status> EmptyEngine::SideLoadProvider(std::string, std::string) {
  co_return orvane::Fail(ErrProviderNotFound());
}

Task<Status> EmptyEngine::UpdateGeoData(std::string kind) {
  co_return orvane::Fail(orvane::Errorf("%s: %s", kind, kUnavailable));
}

std::unique_ptr<LogSubscription> EmptyEngine::SubscribeLog() {
  return std::make_unique<IdleLogSubscription>();
}

}  // namespace velora::core
