// System-wide key combinations. Windows registers them with RegisterHotKey; an X11 desktop grabs
// them on the root window. A Wayland session gives ordinary programs no such grab, so there the
// backend reports that global hotkeys are unavailable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace velora::platform::hotkeys {

enum class Modifier { kAlt, kCapsLock, kControl, kFn, kMeta, kShift };

struct HotKeySpec {
  int id = 0;
  int key = 0;  // a Windows virtual-key code, as the settings store it
  std::vector<Modifier> modifiers;
};

struct HotKeyFailure {
  int id = 0;
  std::string message;
  bool operator==(const HotKeyFailure&) const = default;
};

class HotKeys {
 public:
  using Handler = std::function<void(int id)>;
  virtual ~HotKeys() = default;
  // Replaces every earlier registration (an empty list removes them all) and answers the
  // combinations that could not be registered.
  virtual orvane::Result<std::vector<HotKeyFailure>> SetHotKeys(
      const std::vector<HotKeySpec>& specs) = 0;
  // Receives the id of each pressed combination, on the backend's own thread.
  virtual void SetHandler(Handler h) = 0;
};

// The X11 backend on the given display ("" reads $DISPLAY). Fails with "global hotkeys are
// unavailable on Wayland" in a Wayland session without X, and with "global hotkeys are
// unavailable: " and the reason when no display can be opened.
orvane::Result<std::unique_ptr<HotKeys>> NewX11HotKeys(std::string display = {});

// The X keysym of a Windows virtual-key code (letters, digits, function keys, navigation and
// editing keys, the keypad); none for codes without one.
std::optional<uint32_t> KeySymForVirtualKey(int vk);

class FakeHotKeys final : public HotKeys {
 public:
  orvane::Result<std::vector<HotKeyFailure>> SetHotKeys(
      const std::vector<HotKeySpec>& specs) override {
    std::lock_guard lk(mu_);
    calls.push_back(specs);
    if (fail) return orvane::Fail(fail);
    return failures;
  }
  void SetHandler(Handler h) override {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  // Delivers a press as the backend would.
  void Press(int id) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      h = handler_;
    }
    if (h) h(id);
  }
  std::vector<std::vector<HotKeySpec>> calls;
  std::vector<HotKeyFailure> failures;
  orvane::Error fail;

 private:
  std::mutex mu_;
  Handler handler_;
};

}  // namespace velora::platform::hotkeys
