// The actions around the core's work and the application as a whole: the switches of launch at
// login, system proxy and TUN, the local address, closing and exiting, the markers of updates in
// progress and their sweep, geo-data update events, brightness and view size, and the saving of
// the preferences.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/actions/actions.h"

namespace velora::actions {

// What the shell offers these actions; a missing hook means the part does not exist.
struct ShellHooks {
  std::function<std::optional<models::WindowProps>(const models::WindowProps&)> captureGeometry;
  std::function<void()> hideWindow;
  std::function<Future<void>()> closeWindow;
  std::function<Future<void>()> trayShutdown;
  std::function<Future<void>()> stopSystemProxy;
  std::function<Future<void>()> exitApplication;
  std::function<Future<std::optional<std::string>>()> localIpAddress;
  // Runs fn after the next frame is built.
  std::function<void(std::function<void()>)> afterFrame;
};

class SystemAction {
 public:
  static constexpr Duration kLocalIpDelay = std::chrono::milliseconds(300);
  SystemAction(Actions& a, ShellHooks hooks) : a_(a), hooks_(std::move(hooks)) {}
  void updateAutoLaunch();
  void updateSystemProxy();
  void updateTun();
  Future<void> updateLocalIp();
  Future<void> handleClose(bool exitWhenNotMinimising = true);
  Future<void> handleExit(bool savePreferences = true);
  // Captures the window's geometry, then writes the whole configuration at once.
  void savePreferences();
  void savePreferencesSafely();

 private:
  QCoro::Task<void> doUpdateLocalIp();
  QCoro::Task<void> cleanup(bool save);
  Actions& a_;
  ShellHooks hooks_;
  std::unique_ptr<SystemExitCoordinator> exit_;
};

// Drops markers of updates that never reported their end: every 30 s a marker ages by 30 s, and
// at 180 s it is discarded with a warning.
class UpdatingAction {
 public:
  static constexpr Duration kTick = std::chrono::seconds(30);
  static constexpr Duration kStale = std::chrono::seconds(180);
  explicit UpdatingAction(Actions& a);
  ~UpdatingAction();

 private:
  void onKeys(const std::set<std::string>& keys);
  void sweep();
  Actions& a_;
  std::map<std::string, Duration> ages_;
  app::TimerHandle timer_;
  bool ticking_ = false;
  int watch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Follows the core's geo-data update events in the update markers.
class GeoResourceAction {
 public:
  explicit GeoResourceAction(Actions& a);
  ~GeoResourceAction();
  // Fails with std::invalid_argument "Invalid geo resource" for an unknown type.
  void handleCoreUpdate(const std::string& type, bool updating, bool skipped,
                        const std::optional<std::string>& error);

 private:
  Actions& a_;
  std::map<std::string, int64_t> tokens_;
  int watch_ = 0;
};

class ThemeAction {
 public:
  ThemeAction(Actions& a, ShellHooks hooks) : a_(a), hooks_(std::move(hooks)) {}
  ~ThemeAction() { *alive_ = false; }
  void updateBrightness(providers::Brightness platform);
  void updateViewSize(providers::ViewSize size);

 private:
  void afterFrame(std::function<void()> fn);
  Actions& a_;
  ShellHooks hooks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class StoreAction {
 public:
  explicit StoreAction(Actions& a) : a_(a) {}
  void savePreferencesDebounce();

 private:
  Actions& a_;
};

}  // namespace velora::actions
