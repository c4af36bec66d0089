// Keeps a few states in step with the application's lifecycle: preferences saving, groups
// refresh, the IP check, and suspending the proxy's listeners on an excluded Wi-Fi network.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/scheduling.h"
#include "app/models/config.h"

namespace velora::shell {

enum class Lifecycle { resumed, inactive, hidden, paused, detached };

class AppStateManager {
 public:
  struct Hooks {
    std::function<void()> startCheck;               // the network detection's IP check
    std::function<void()> savePreferencesDebounce;
    std::function<void()> updateGroupsDebounce;
    std::function<bool()> isStart;                  // the proxy is on
    std::function<void()> stopListener;
    std::function<void()> startListener;
    std::function<void()> addCheckIpNum;
    std::function<void()> permissionsCheck;
    std::function<void()> renderResume;
    std::function<void(std::function<void()>)> nextFrame;
    std::function<void()> tryCheckIp;
    std::function<void()> updateBrightness;
  };
  struct CheckIp {
    int checkIpNum = 0;
    bool containsDetection = false;
    bool isInit = false;
    bool operator==(const CheckIp&) const = default;
  };
  struct NeedUpdateGroups {
    bool isProxies = false;
    int sortNum = 0;
    std::string sortType;
    bool operator==(const NeedUpdateGroups&) const = default;
  };

  AppStateManager(common::Debouncer& debouncer, Hooks hooks)
      : debouncer_(debouncer), h_(std::move(hooks)) {}
  ~AppStateManager() { *alive_ = false; }

  // Each is handed every value; the first one is where watching starts.
  void onCheckIp(const CheckIp& v);
  void onConfig(const models::Config& config);
  void onNeedUpdateGroups(const NeedUpdateGroups& v);
  void onSuspend(bool suspended);
  void onLifecycle(Lifecycle s);
  void onBrightness();
  void onPointerHover();

 private:
  common::Debouncer& debouncer_;
  Hooks h_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<CheckIp> checkIp_;
  std::optional<models::Config> config_;
  std::optional<NeedUpdateGroups> groups_;
  std::optional<bool> suspend_;
};

const char* lifecycleName(Lifecycle s);

}  // namespace velora::shell
