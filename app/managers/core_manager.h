// The handler of what the core pushes (log lines, delay results, connection records, provider
// reloads, crashes) and the few settings that follow the running core. Every event becomes an
// update of the state, a debounced refresh or a status notice; it never restarts the core. A lost
// core takes the proxy down at once (nothing listens where the system proxy points any more) and
// is told once, through the tray too when the window is not in front.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/scheduling.h"
#include "app/models/core_records.h"

namespace velora::shell {

enum class CoreLogLevel { debug, info, warning, error, silent };
enum class CoreStatus { connecting, connected, disconnected };

class CoreManager {
 public:
  struct Hooks {
    std::function<void(CoreLogLevel, const std::string& payload)> addLog;  // the log ring
    std::function<void(const models::TrackerInfo&)> addRequest;  // the request ring
    std::function<void(const std::string& proxy, const std::string& url, int64_t delay)> setDelay;
    std::function<void()> updateGroupsDebounce;
    // Asks the core for a provider; answers with its record, or none (also on timeout).
    std::function<void(const std::string& name,
                       std::function<void(std::optional<std::string> provider)>)> getExternalProvider;
    std::function<void(const std::string& provider)> setProvider;
    std::function<CoreStatus()> coreStatus;
    std::function<void(CoreStatus)> setCoreStatus;
    std::function<bool()> resumed;  // the window is in the foreground
    std::function<void(const std::string& text)> errorNotice;
    // The core that served the proxy is gone: the proxy is shown and treated as stopped.
    std::function<void()> coreLost;
    // Told while the window is not in front (the tray's message).
    std::function<void(const std::string& text)> backgroundNotice;
    std::function<void(std::function<void()>)> nextFrame;
    std::function<void()> fullSetup;
    std::function<void()> updateConfigDebounce;
    std::function<void()> startLog;
    std::function<void()> stopLog;
  };

  CoreManager(common::Debouncer& debouncer, common::Throttler& throttler, Hooks hooks);
  ~CoreManager();

  void onLog(CoreLogLevel level, const std::string& payload);
  void onDelay(const std::string& proxy, const std::string& url, int64_t delay);
  void onRequest(const models::TrackerInfo& tracker);
  void onLoaded(const std::string& providerName);
  void onCrash(const std::string& text);

  // Reactions to settings: each is handed every value (the first included).
  void onCurrentProfileId(std::optional<int64_t> id);
  void onUpdateParams(const std::string& params);  // compared by value
  void onOpenLogs(bool open);

 private:
  common::Debouncer& debouncer_;
  common::Throttler& throttler_;
  Hooks h_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<std::optional<int64_t>> profileId_;
  std::optional<std::string> params_;
  std::optional<bool> openLogs_;
};

}  // namespace velora::shell
