#include "core/host/engine.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace velora::core {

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

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return orvane::Fail(orvane::Errorf("open %s: no such file or directory", path));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string EmptyEngine::ValidateConfig(const std::string& path) {
  if (auto f = ReadFile(path); !f) return f.error().Text();
  return kUnavailable;
}

Result<json::value> EmptyEngine::GetConfig(const std::string& path) {
  if (auto f = ReadFile(path); !f) return orvane::Fail(f.error());
  return orvane::Fail(kUnavailable);
}

std::string EmptyEngine::SetupConfig(const SetupParams&) { return kUnavailable; }

std::string EmptyEngine::ClearEffect(int64_t) { return ""; }

void EmptyEngine::ForceGC() { ::malloc_trim(0); }

json::value EmptyEngine::Proxies() {
  json::object o;
  o["proxies"] = json::object();
  o["all"] = json::array();
  return o;
}

json::value EmptyEngine::Traffic(bool, bool) {
  json::object o;
  o["up"] = 0;
  o["down"] = 0;
  return o;
}

json::value EmptyEngine::Connections() {
  json::object o;
  o["downloadTotal"] = 0;
  o["uploadTotal"] = 0;
  o["connections"] = json::array();
  o["memory"] = Memory();
  return o;
}

uint64_t EmptyEngine::Memory() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

Error EmptyEngine::UpdateGeoData(const std::string& kind) {
  return orvane::Errorf("%s: %s", kind, kUnavailable);
}

std::unique_ptr<LogSubscription> EmptyEngine::SubscribeLog() {
  return std::make_unique<IdleLogSubscription>();
}

}  // namespace velora::core
