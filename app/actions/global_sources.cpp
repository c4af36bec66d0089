/*
 * Carries settings into shared state: the text scale into the global theme and measurer, the
 * language into the runtime's loaded locale. Both followers apply the current value in their
 * constructor and then watch for changes until destroyed, so the objects they refer to must
 * outlive them. A separate function stores the platform's battery answer.
 */
#include "app/actions/global_sources.h"

#include "app/common/common.h"

namespace velora::actions {

ThemeFollower::ThemeFollower(GlobalState& global,
                             providers::State<models::ThemeProps>& themeSetting,
                             std::function<double()> platformTextScale,
                             providers::TextLayout layout)
    : global_(global),
      themeSetting_(themeSetting),
      platformTextScale_(std::move(platformTextScale)),
      layout_(std::move(layout)) {
  // Runs before the watch is set, so theme and measure can be read without a throw once the
  // constructor returns.
  apply(themeSetting_.get());
  watch_ = themeSetting_.watch([this](const models::ThemeProps& t) { apply(t); });
}

ThemeFollower::~ThemeFollower() { themeSetting_.unwatch(watch_); }

void ThemeFollower::apply(const models::ThemeProps& theme) {
  double platform = 1.0;
  if (!theme.textScale.enable) {
    // Asked only while the user's own scale is off, then kept for later changes.
    if (!platformFactor_) platformFactor_ = platformTextScale_();
    platform = *platformFactor_;
  }
  const double factor = shell::textScale(theme.textScale.enable, theme.textScale.scale, platform);
  global_.theme = providers::CommonTheme{factor};
  global_.measure = providers::Measure::of(layout_, factor);
}

LocaleFollower::LocaleFollower(providers::State<models::AppSettingProps>& appSetting,
                               providers::RuntimeContainers& runtime, std::string systemLocale,
                               std::function<void(std::function<void()>)> nextFrame)
    : appSetting_(appSetting),
      systemLocale_(std::move(systemLocale)),
      manager_(std::move(nextFrame),
               [&runtime](const std::string& locale) { runtime.loadedLocale.set(locale); }) {
  manager_.onLocale(appSetting_.get().locale.value_or(systemLocale_));
  // Fires for unrelated changes of the record too; those hand the manager the same locale again.
  watch_ = appSetting_.watch([this](const models::AppSettingProps& a) {
    manager_.onLocale(a.locale.value_or(systemLocale_));
  });
}

LocaleFollower::~LocaleFollower() { appSetting_.unwatch(watch_); }

void checkPermissions(providers::RuntimeContainers& runtime,
                      const std::function<bool()>& batteryOptimizationDisabled) {
  try {
    // If the question throws, the value stored earlier stays.
    runtime.batteryOptimizationDisable.set(batteryOptimizationDisabled());
  } catch (const std::exception& e) {
    common::log(std::string("Battery optimisation state unavailable: ") + e.what(),
                common::LogLevel::warning);
  }
  // Written straight to the state rather than through stop(), so the flag drops at once.
  runtime.loading(providers::LoadingTag::batteryOptimization).state().set(false);
}

}  // namespace velora::actions
