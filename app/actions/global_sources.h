// The sources of the global state's theme and measurer and of the runtime state the platform
// decides: the text scale in effect, the language the view tree has drawn with, and the answer
// of the permission check.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/actions/framework.h"
#include "app/managers/desktop_managers.h"
#include "app/providers/containers.h"
#include "app/providers/settings.h"

namespace velora::actions {

// Keeps the global state's theme and measurer at the text scale in effect: the user's factor of
// the theme settings when enabled, else the platform's (asked once, at first use), limited to
// 0.8..1.4. Each change of the theme settings makes a new theme and a new measurer, so no size
// measured at the old scale survives.
class ThemeFollower {
 public:
  ThemeFollower(GlobalState& global, providers::State<models::ThemeProps>& themeSetting,
                std::function<double()> platformTextScale, providers::TextLayout layout);
  ~ThemeFollower();
  ThemeFollower(const ThemeFollower&) = delete;
  ThemeFollower& operator=(const ThemeFollower&) = delete;

 private:
  void apply(const models::ThemeProps& theme);
  GlobalState& global_;
  providers::State<models::ThemeProps>& themeSetting_;
  std::function<double()> platformTextScale_;
  std::optional<double> platformFactor_;
  providers::TextLayout layout_;
  int watch_ = 0;
};

// Sets the loaded language once the view tree has drawn a frame with it: the user's choice of
// the application settings, else the system's. Only the last of quick changes is published.
class LocaleFollower {
 public:
  LocaleFollower(providers::State<models::AppSettingProps>& appSetting,
                 providers::RuntimeContainers& runtime, std::string systemLocale,
                 std::function<void(std::function<void()>)> nextFrame);
  ~LocaleFollower();
  LocaleFollower(const LocaleFollower&) = delete;
  LocaleFollower& operator=(const LocaleFollower&) = delete;

 private:
  providers::State<models::AppSettingProps>& appSetting_;
  std::string systemLocale_;
  shell::LocaleManager manager_;
  int watch_ = 0;
};

// The permission check, at start and whenever the application returns to the foreground: the
// battery-optimisation state becomes the platform's answer (one attempt), and the loading flag
// of that check goes down also when asking failed. A desktop system has no such exemption, so
// its answer is false.
void checkPermissions(
    providers::RuntimeContainers& runtime,
    const std::function<bool()>& batteryOptimizationDisabled = [] { return false; });

}  // namespace velora::actions
