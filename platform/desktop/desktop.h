// The desktop registrations the application makes for the current user: the system proxy, launch
// at login, URL schemes and the single-instance lock. Windows keeps them in the user's registry;
// a Linux desktop keeps them in GSettings and in XDG files under the user's configuration and
// data directories. Each is a small interface with the Linux implementation and a fake.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace velora::platform::desktop {

namespace fs = std::filesystem;

// $XDG_CONFIG_HOME or ~/.config; $XDG_DATA_HOME or ~/.local/share.
fs::path XdgConfigHome();
fs::path XdgDataHome();

// ---- System proxy ----------------------------------------------------------------------------

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Points the user's system proxy at this machine's port, with the patterns that bypass it;
  // true when the setting took effect. A port outside 1..65535 answers false and changes nothing.
  virtual orvane::Result<bool> StartProxy(int port, const std::vector<std::string>& bypass) = 0;
  // Turns the user's system proxy off; true when it did.
  virtual orvane::Result<bool> StopProxy() = 0;
};

// The desktop's proxy settings (schema org.gnome.system.proxy), written with the gsettings tool.
std::unique_ptr<SystemProxy> NewGSettingsSystemProxy(std::string gsettings = "gsettings");

// A GVariant text of type "as": each text single-quoted with its quote and backslash escaped.
std::string GVariantStringList(const std::vector<std::string>& items);

class FakeSystemProxy final : public SystemProxy {
 public:
  struct Call {
    std::string method;  // "StartProxy" or "StopProxy"
    int port = 0;
    std::vector<std::string> bypass;
  };
  orvane::Result<bool> StartProxy(int port, const std::vector<std::string>& bypass) override {
    calls.push_back({"StartProxy", port, bypass});
    if (fail) return orvane::Fail(fail);
    return answer;
  }
  orvane::Result<bool> StopProxy() override {
    calls.push_back({"StopProxy", 0, {}});
    if (fail) return orvane::Fail(fail);
    return answer;
  }
  std::vector<Call> calls;
  bool answer = true;
  orvane::Error fail;
};

// ---- Launch at login -------------------------------------------------------------------------

class AutoLaunch {
 public:
  virtual ~AutoLaunch() = default;
  virtual bool IsEnable() = 0;
  virtual bool Enable() = 0;
  virtual bool Disable() = 0;
  // Changes the entry only when it differs from the wanted state.
  void UpdateStatus(bool wanted) {
    if (IsEnable() == wanted) return;
    if (wanted) {
      Enable();
    } else {
      Disable();
    }
  }
};

// An XDG autostart entry <config_home>/autostart/<name>.desktop that starts exe without
// arguments. An entry the user turned off (Hidden=true or X-GNOME-Autostart-enabled=false) and an
// entry for another path read as off.
std::unique_ptr<AutoLaunch> NewXdgAutoLaunch(fs::path config_home, std::string name, fs::path exe);

// The Windows rule for the start-up approval value beside the Run entry: a missing value, one
// shorter than two bytes, or one whose first byte has bit 0 clear leaves the entry on.
bool StartupApprovalAllows(const std::optional<std::string>& value);

class FakeAutoLaunch final : public AutoLaunch {
 public:
  bool IsEnable() override { return enabled; }
  bool Enable() override {
    ++writes;
    enabled = true;
    return true;
  }
  bool Disable() override {
    ++writes;
    enabled = false;
    return true;
  }
  bool enabled = false;
  int writes = 0;
};

// ---- URL schemes -----------------------------------------------------------------------------

// What registering a scheme writes on Windows: the key under the user's classes and the command
// that opens a URL of the scheme.
struct ProtocolRegistrationPlan {
  std::string scheme;
  std::string exe;
  std::string KeyPath() const;      // Software\Classes\<scheme>
  std::string OpenCommand() const;  // "<exe>" "%1"
};

// Letters, digits, '+', '-' and '.', starting with a letter (the URL scheme syntax).
bool ValidScheme(std::string_view scheme);

class UrlSchemes {
 public:
  virtual ~UrlSchemes() = default;
  // Makes the running executable the user's handler of the scheme; a rewrite with a moved
  // executable points the handler at the new path.
  virtual orvane::Status Register(std::string_view scheme) = 0;
};

// A desktop file <data_home>/applications/<app_id>-<scheme>.desktop per scheme, made the default
// handler of x-scheme-handler/<scheme> in <config_home>/mimeapps.list.
std::unique_ptr<UrlSchemes> NewXdgUrlSchemes(fs::path data_home, fs::path config_home,
                                             std::string app_id, fs::path exe);

// The Exec value of a desktop file that runs exe with the given field codes (e.g. "%u"): the
// path quoted and escaped as the desktop-entry format requires.
std::string DesktopExec(const fs::path& exe, std::string_view field_codes = {});

class FakeUrlSchemes final : public UrlSchemes {
 public:
  orvane::Status Register(std::string_view scheme) override {
    registered.emplace_back(scheme);
    if (fail) return orvane::Fail(fail);
    return orvane::Ok();
  }
  std::vector<std::string> registered;
  orvane::Error fail;
};

// ---- Single instance -------------------------------------------------------------------------

// An exclusive lock on a file, taken without waiting and held while the object lives (the
// application keeps it for its whole run; the system releases it when the process ends, so a
// crashed instance leaves no stale lock behind).
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  // Creates the file if needed (an existing one is emptied) and locks it; fails when another
  // holder has it.
  orvane::Status Acquire(const fs::path& path);
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace velora::platform::desktop
