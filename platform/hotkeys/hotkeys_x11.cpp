/*
 * Grabs key combinations on the X root window and reports presses to a handler. SetHotKeys runs on
 * the caller's thread, turns each spec into a keycode with a modifier mask and grabs it, while a
 * second thread reads events from the same connection and looks up the id. The table of grabs and
 * the handler are shared between the two under one mutex. The factory opens the display and gives
 * the connection to the backend, which closes it after its thread has ended.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <thread>
#include <tuple>

#include "platform/hotkeys/hotkeys.h"

namespace velora::platform::hotkeys {

namespace {

// NumLock (Mod2) and CapsLock (Lock) change no meaning of a combination, so each grab is made
// for every state of the two and they are ignored when a press is matched.
constexpr uint16_t kIgnored = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
// The X protocol's BadAccess code, sent when another client already holds the same grab.
constexpr uint8_t kBadAccess = 10;

class X11HotKeys final : public HotKeys {
 public:
  X11HotKeys(xcb_connection_t* c, xcb_window_t root) : conn_(c), root_(root) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The wake descriptor and the keyboard table must be ready before the thread starts. The table
    // is filled only here, so it is read later without the lock.
    LoadKeyboardMap();
    thread_ = std::thread([this] { Loop(); });
  }

  // The thread uses the connection and the wake descriptor until it is joined, so both are closed
  // only afterwards. The handler must not destroy this object, since it runs on the very thread
  // that is joined here.
  ~X11HotKeys() override {
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof(one));
    thread_.join();
    ::close(wake_);
    xcb_disconnect(conn_);
  }

  orvane::Result<std::vector<HotKeyFailure>> SetHotKeys(
      const std::vector<HotKeySpec>& specs) override {
    std::lock_guard lk(mu_);
    // Everything old is released before anything new is tried, so the previous set does not come
    // back if new combinations fail.
    for (const auto& [combo, id] : grabs_) Ungrab(combo);
    grabs_.clear();
    std::vector<HotKeyFailure> failures;
    for (const auto& spec : specs) {
      auto combo = Resolve(spec);
      // A spec that fails is noted and skipped; the ones after it are still registered.
      if (!combo) {
        failures.push_back({spec.id, combo.error().Text()});
        continue;
      }
      // Checked here because the server lets one client grab the same combination twice and would
      // report nothing.
      if (grabs_.count(*combo)) {
        failures.push_back({spec.id, "the combination is already registered"});
        continue;
      }
      if (auto st = Grab(*combo); !st) {
        failures.push_back({spec.id, st.error().Text()});
        continue;
      }
      grabs_[*combo] = spec.id;
    }
    // A round trip: the server has applied every ungrab and grab before we answer, so another
    // program can take a combination we just gave up.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    if (xcb_connection_has_error(conn_)) {
      return orvane::Fail(orvane::Errorf("global hotkeys: the display connection is lost"));
    }
    return failures;
  }

  void SetHandler(Handler h) override {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }

 private:
  struct Combo {
    xcb_keycode_t keycode;
    uint16_t mods;
    bool lock_is_part;  // CapsLock was asked for, so it is not ignored
    // lock_is_part needs no comparison: Resolve sets it exactly when the Lock bit goes into mods,
    // so equal masks have equal flags.
    bool operator<(const Combo& o) const {
      return std::tie(keycode, mods) < std::tie(o.keycode, o.mods);
    }
  };

  void LoadKeyboardMap() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    min_keycode_ = setup->min_keycode;
    uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto cookie = xcb_get_keyboard_mapping(conn_, setup->min_keycode, count);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr);
    // Without a reply per_code_ stays 0, and each known key is then reported as not on this
    // keyboard.
    if (!reply) return;
    per_code_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int n = xcb_get_keyboard_mapping_keysyms_length(reply);
    // Copied, because syms points into the reply that is freed next.
    keysyms_.assign(syms, syms + n);
    std::free(reply);
  }

  std::optional<xcb_keycode_t> KeycodeFor(uint32_t sym) const {
    // Also guards the divisions below against a zero divisor.
    if (!per_code_) return std::nullopt;
    // The table is flat, with per_code_ entries for each keycode. With 7 entries and a lowest
    // keycode of 8, index 15 is column 15 % 7 = 1, the shifted one, of keycode 8 + 15 / 7 = 10.
    for (size_t i = 0; i < keysyms_.size(); ++i) {
      // Only the unshifted and shifted columns name a key's own symbols.
      if (i % per_code_ < 2 && keysyms_[i] == sym) {
        return static_cast<xcb_keycode_t>(min_keycode_ + i / per_code_);
      }
    }
    return std::nullopt;
  }

  orvane::Result<Combo> Resolve(const HotKeySpec& spec) const {
    auto sym = KeySymForVirtualKey(spec.key);
    if (!sym) return orvane::Fail(orvane::Errorf("unknown key code %d", spec.key));
    auto code = KeycodeFor(*sym);
    if (!code) return orvane::Fail(orvane::Errorf("key code %d is not on this keyboard", spec.key));
    Combo c{*code, 0, false};
    for (Modifier m : spec.modifiers) {
      switch (m) {
        case Modifier::kAlt: c.mods |= XCB_MOD_MASK_1; break;
        case Modifier::kControl: c.mods |= XCB_MOD_MASK_CONTROL; break;
        case Modifier::kShift: c.mods |= XCB_MOD_MASK_SHIFT; break;
        case Modifier::kMeta: c.mods |= XCB_MOD_MASK_4; break;
        case Modifier::kCapsLock:
          c.mods |= XCB_MOD_MASK_LOCK;
          c.lock_is_part = true;
          break;
        case Modifier::kFn:
          // The Fn key is handled by the keyboard itself and never reaches the display server.
          return orvane::Fail(orvane::Errorf("the fn modifier is not available on this desktop"));
      }
    }
    return c;
  }

  // Control alone is 0x04 and gives 0x04, 0x06, 0x14 and 0x16. A combination that includes
  // CapsLock already has the Lock bit, so only NumLock is varied.
  std::vector<uint16_t> Variants(const Combo& c) const {
    if (c.lock_is_part) return {c.mods, static_cast<uint16_t>(c.mods | XCB_MOD_MASK_2)};
    return {c.mods, static_cast<uint16_t>(c.mods | XCB_MOD_MASK_LOCK),
            static_cast<uint16_t>(c.mods | XCB_MOD_MASK_2),
            static_cast<uint16_t>(c.mods | kIgnored)};
  }

  // All variants or none: a combination that worked only with NumLock off would look registered
  // and then fail at times. The requests are sent together and checked afterwards, which saves
  // waiting for the server after each one.
  orvane::Status Grab(const Combo& c) {
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t m : Variants(c)) {
      cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, m, c.keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    orvane::Status result = orvane::Ok();
    for (auto& ck : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(conn_, ck)) {
        // Only the first error is reported, but every cookie is still checked so that each error
        // is collected and freed.
        if (result) {
          result = orvane::Fail(e->error_code == kBadAccess
                                    ? orvane::Errorf("the combination is taken by another program")
                                    : orvane::Errorf("the display refused the grab (error %d)",
                                                     static_cast<int>(e->error_code)));
        }
        std::free(e);
      }
    }
    if (!result) Ungrab(c);  // the variants that did succeed
    return result;
  }

  // Releases only this connection's own grabs, so a variant held by another program is not
  // disturbed.
  void Ungrab(const Combo& c) {
    for (uint16_t m : Variants(c)) xcb_ungrab_key(conn_, c.keycode, root_, m);
  }

  void Loop() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      // xcb may already hold events in its own queue, where poll cannot see them, so the queue is
      // emptied before blocking.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        // The top bit only marks events sent by another client and is masked off before the type
        // is compared.
        if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) {
          auto* kp = reinterpret_cast<xcb_key_press_event_t*>(ev);
          Deliver(kp->detail, kp->state);
        }
        std::free(ev);
      }
      // A lost display ends the thread; the next SetHotKeys call reports the loss to the caller.
      if (xcb_connection_has_error(conn_)) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // The destructor has written to the eventfd. The value is never read, as one wake-up is all
      // there is.
      if (fds[1].revents) return;
    }
  }

  void Deliver(xcb_keycode_t code, uint16_t state) {
    // Copied under the lock and called after it is released, so the handler can itself call
    // SetHotKeys or SetHandler without a deadlock.
    Handler h;
    int id = -1;
    {
      std::lock_guard lk(mu_);
      // The state also carries mouse buttons and further modifiers; bits outside this mask do not
      // prevent a match.
      constexpr uint16_t kMods = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL |
                                 XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_4;
      uint16_t s = state & kMods;
      for (const auto& [combo, cid] : grabs_) {
        // Control with NumLock on arrives as 0x14; without the ignored bits 0x12 it is 0x04 and
        // matches. If CapsLock is part of the combination, its bit is kept and must be set.
        uint16_t ignored = combo.lock_is_part ? uint16_t{XCB_MOD_MASK_2} : kIgnored;
        if (combo.keycode == code && (s & ~ignored) == combo.mods) {
          id = cid;
          break;
        }
      }
      h = handler_;
    }
    // -1 stands for no match, so a spec registered with a negative id would never be delivered.
    if (id >= 0 && h) h(id);
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  int wake_ = -1;
  xcb_keycode_t min_keycode_ = 0;
  uint8_t per_code_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  // Guards grabs_ and handler_. SetHotKeys holds it during its exchange with the server, so a
  // press that arrives meanwhile is matched against the finished table.
  std::mutex mu_;
  std::map<Combo, int> grabs_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace

orvane::Result<std::unique_ptr<HotKeys>> NewX11HotKeys(std::string display) {
  if (display.empty()) {
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // Refused only when DISPLAY is unset or empty. A Wayland session that also offers an X display
    // goes on with that, and a display passed by the caller skips the environment altogether.
    if ((!d || !*d) && w && *w) {
      return orvane::Fail(orvane::Errorf("global hotkeys are unavailable on Wayland"));
    }
    if (d) display = d;
  }
  if (display.empty()) {
    return orvane::Fail(orvane::Errorf("global hotkeys are unavailable: no display"));
  }
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_no);
  // xcb_connect returns an object even on failure, and that object still has to be released with
  // xcb_disconnect.
  if (int err = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return orvane::Fail(orvane::Errorf("global hotkeys are unavailable: cannot open display %s (%d)",
                                       display, err));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // A display such as ":0.1" names screen 1, so one step is taken. If the list runs out first, rem
  // is 0 and the check below fails.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return orvane::Fail(orvane::Errorf("global hotkeys are unavailable: no screen"));
  }
  // From here on the backend owns the connection and disconnects it in its destructor.
  return std::unique_ptr<HotKeys>(std::make_unique<X11HotKeys>(c, it.data->root));
}

}  // namespace velora::platform::hotkeys
