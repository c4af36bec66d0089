/*
 * Runs the X11 backend against a private X server and sends it key presses with xdotool. Presses
 * collects the ids that arrive on the backend's thread and lets the test wait for them in order.
 * The tests cover matching and rejected combinations, a conflict between two connections, the
 * messages without a usable display, and the table from virtual-key codes to keysyms.
 */
#include "platform/hotkeys/hotkeys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>

#include "platform/spawn/spawn.h"
#include "tests/e2e/xserver.h"

namespace velora::platform::hotkeys {
namespace {

using namespace std::chrono_literals;

// Presses keys through the XTest extension, as a user's keyboard would.
void Press(const xtest::XServer& x, const std::string& keys) {
  // env sets DISPLAY for xdotool alone, so the environment of the test process stays as it is.
  auto r = RunProgram({"env", "DISPLAY=" + x.Display(), "xdotool", "key", keys});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 0) << keys;
}

// The ids delivered by a backend, awaited without sleeping.
class Presses {
 public:
  HotKeys::Handler Handler() {
    return [this](int id) {
      // Called on the backend's thread while the test waits on its own, hence the lock.
      std::lock_guard lk(mu_);
      ids_.push_back(id);
      cv_.notify_all();
    };
  }
  std::optional<int> Next() {
    std::unique_lock lk(mu_);
    // The condition is tested before waiting, so a press that came before this call is not missed.
    // After ten seconds without one the answer is nullopt, and the comparison fails instead of
    // hanging.
    if (!cv_.wait_for(lk, 10s, [&] { return !ids_.empty(); })) return std::nullopt;
    int id = ids_.front();
    ids_.pop_front();
    return id;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> ids_;
};

constexpr int kK = 0x4B, kF5 = 0x74, kJ = 0x4A;

TEST(X11HotKeys, RegisteredCombinationsArriveAndOthersDoNot) {
  xtest::XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  auto hk = NewX11HotKeys(x.Display());
  ASSERT_TRUE(hk) << hk.error().Text();
  Presses presses;
  (*hk)->SetHandler(presses.Handler());

  // Ids 2 and 4 are good. Id 0 asks for Fn, id 1 has a key code without a keysym, and id 3 is id 2
  // again with its modifiers in another order. Failures come back in the order of the list.
  auto failures = (*hk)->SetHotKeys({
      {2, kK, {Modifier::kControl, Modifier::kAlt}},
      {4, kF5, {Modifier::kShift, Modifier::kMeta}},
      {0, kJ, {Modifier::kFn}},
      {1, 0xFF, {Modifier::kControl}},
      {3, kK, {Modifier::kAlt, Modifier::kControl}},
  });
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 3u);
  EXPECT_EQ((*failures)[0], (HotKeyFailure{0, "the fn modifier is not available on this desktop"}));
  EXPECT_EQ((*failures)[1], (HotKeyFailure{1, "unknown key code 255"}));
  EXPECT_EQ((*failures)[2], (HotKeyFailure{3, "the combination is already registered"}));

  // Presses of other combinations come first: had any of them been delivered, it would be seen
  // before the registered one, since a display's events arrive in order.
  Press(x, "ctrl+k");
  Press(x, "alt+k");
  Press(x, "ctrl+alt+k");
  EXPECT_EQ(presses.Next(), 2);
  Press(x, "shift+super+F5");
  EXPECT_EQ(presses.Next(), 4);
  // NumLock on does not change the meaning of a combination.
  Press(x, "Num_Lock");
  Press(x, "ctrl+alt+k");
  EXPECT_EQ(presses.Next(), 2);
  // Pressed again to switch NumLock back off.
  Press(x, "Num_Lock");
}

TEST(X11HotKeys, ACombinationTakenElsewhereIsReportedAndFreedOnReplace) {
  xtest::XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  auto first = NewX11HotKeys(x.Display());
  // Key grabs belong to a connection, so a second connection to the same display acts as another
  // program would.
  auto second = NewX11HotKeys(x.Display());
  ASSERT_TRUE(first && second);
  std::vector<HotKeySpec> specs = {{1, kJ, {Modifier::kControl, Modifier::kShift}}};
  ASSERT_TRUE((*first)->SetHotKeys(specs)->empty());

  auto taken = (*second)->SetHotKeys(specs);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0], (HotKeyFailure{1, "the combination is taken by another program"}));

  // An empty list removes every registration, so the other program can have it.
  ASSERT_TRUE((*first)->SetHotKeys({})->empty());
  Presses presses;
  (*second)->SetHandler(presses.Handler());
  // Can succeed at once because the first backend waits for the server to apply its ungrabs before
  // it returns.
  ASSERT_TRUE((*second)->SetHotKeys(specs)->empty());
  Press(x, "ctrl+shift+j");
  EXPECT_EQ(presses.Next(), 1);
}

TEST(X11HotKeys, NoDisplayOrWaylandIsReportedUnavailable) {
  const char* old_display = std::getenv("DISPLAY");
  // Copied, since changing the environment may invalidate the pointer from getenv.
  std::string saved = old_display ? old_display : "";
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto w = NewX11HotKeys();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "global hotkeys are unavailable on Wayland");
  ::unsetenv("WAYLAND_DISPLAY");
  auto none = NewX11HotKeys();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "global hotkeys are unavailable: no display");
  auto bad = NewX11HotKeys(":999");
  ASSERT_FALSE(bad);
  // Only the beginning is compared; the message ends with an error number from the connection.
  EXPECT_EQ(bad.error().Text().rfind("global hotkeys are unavailable: cannot open display :999", 0),
            0u);
  if (old_display) ::setenv("DISPLAY", saved.c_str(), 1);
}

// Letters map to the lower-case keysym, the one an unshifted key carries: 0x41 for A gives 0x61
// for a. Codes without a counterpart, zero and negative ones give nullopt.
TEST(VirtualKeys, MapToTheKeysymsOfTheSameKeys) {
  struct Case {
    int vk;
    std::optional<uint32_t> sym;
  } cases[] = {
      {0x41, 0x61},   {0x5A, 0x7a},   {0x30, 0x30},   {0x70, 0xffbe}, {0x87, 0xffd5},
      {0x60, 0xffb0}, {0x20, 0x20},   {0x1B, 0xff1b}, {0x2E, 0xffff}, {0xBD, 0x2d},
      {0x00, std::nullopt},           {0x5B, std::nullopt},           {-1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySymForVirtualKey(c.vk), c.sym) << c.vk;
}

}  // namespace
}  // namespace velora::platform::hotkeys
