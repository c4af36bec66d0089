/*
 * Carries state from the containers to the window's bridges and the core, and carries the page's
 * requests and the window's events back. The wiring constructors subscribe through follows_ and
 * mostly push the current value too, because a watch reports only later changes. The hooks go the
 * other way: they call the proxies action or write a setting, and the resulting container change
 * returns to the page through ProxiesPageFeed. The window classes are Qt event filters and depend
 * on the window they are given.
 */
#include "app/wiring/shell.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QWindow>

#include "app/state/derived.h"

namespace velora::wiring {

ShellStatusWiring::ShellStatusWiring(providers::SettingsContainers& settings,
                                     providers::RuntimeContainers& runtime,
                                     providers::State<std::vector<models::Profile>>& profiles,
                                     ui::ShellBridge& bridge) {
  // any() keeps its own copy of this lambda for each container, so the local one may go when the
  // constructor ends. It captures references to the callers' objects, which must outlive follows_.
  auto running = [&runtime, &profiles, &bridge] {
    bridge.setRunning(runtime.runTime.get().has_value(), !profiles.get().empty());
  };
  follows_.any(running, runtime.runTime, profiles);
  // The profiles stored by an earlier run count from the start: an authorization resting on the
  // offline grace installs no new profile, and the start button must still see the stored one.
  running();
  // Nothing is pushed at construction here: the graph gets its first points with the first change
  // of the ring.
  follows_.value(runtime.traffics, [&bridge](const providers::FixedList<models::Traffic>& ring) {
    bridge.setTraffic({ring.list().begin(), ring.list().end()});
  });
  follows_.value(settings.appSetting, [&bridge](const models::AppSettingProps& a) {
    bridge.setAnimatePages(a.isAnimateToPage);
  });
  bridge.setAnimatePages(settings.appSetting.get().isAnimateToPage);
}

ProxiesPageFeed::ProxiesPageFeed(providers::SettingsContainers& settings,
                                 providers::RuntimeContainers& runtime,
                                 providers::State<std::vector<models::Profile>>& profiles,
                                 ui::ProxiesBridge& bridge)
    : settings_(settings), runtime_(runtime), profiles_(profiles), bridge_(bridge) {
  // The list matches what refresh() reads. An input added there from another container must be
  // watched here as well, or the page would keep showing its old value.
  follows_.any([this] { refresh(); }, runtime_.groups, runtime_.delayDataSource,
               runtime_.pendingDelayTests.state(), runtime_.providers,
               runtime_.updatingKeys.state(), settings_.patchBrannocConfig, settings_.appSetting,
               settings_.proxiesStyleSetting, settings_.currentProfileId, profiles_);
  refresh();
}

// Builds the complete set of inputs on each change instead of patching one field, so the bridge
// does not depend on which container changed or in what order.
void ProxiesPageFeed::refresh() {
  const models::Profile* current =
      state::currentProfile(profiles_.get(), settings_.currentProfileId.get());
  ui::ProxiesBridge::Inputs in;
  in.coreGroups = runtime_.groups.get();
  in.mode = settings_.patchBrannocConfig.get().mode;
  in.selected = state::selectedMap(current);
  in.delays = runtime_.delayDataSource.get();
  in.pending = runtime_.pendingDelayTests.state().get();
  in.appTestUrl = settings_.appSetting.get().testUrl;
  in.style = settings_.proxiesStyleSetting.get();
  in.unfold = state::unfoldSet(current);
  // Without a current profile the pointer is null and the group name stays unset; the selection
  // and the unfold set are still asked for with that null.
  if (current) in.currentGroupName = current->currentGroupName;
  in.providers = runtime_.providers.get();
  in.updating = runtime_.updatingKeys.state().get();
  bridge_.setInputs(std::move(in));
}

ui::ProxiesBridge::Hooks proxiesPageHooks(actions::Actions& actions,
                                          providers::SettingsContainers& settings) {
  ui::ProxiesBridge::Hooks h;
  // The hooks below hold references to the proxies action and the settings, so both must outlive
  // the bridge that keeps the hooks.
  auto& proxies = actions.proxies();
  h.changeProxyDebounce = [&proxies](const std::string& group, const std::string& proxy) {
    proxies.changeProxyDebounce(group, proxy);
  };
  h.delayTest = [&proxies](std::vector<models::Proxy> list, std::optional<std::string> url,
                           std::function<void()> done) {
    proxies.delayTest(std::move(list), std::move(url)).onComplete(std::move(done));
  };
  // The style goes straight to the settings; the page sees it again through the watch on
  // proxiesStyleSetting.
  h.updateStyle = [&settings](const models::ProxiesStyleProps& style) {
    settings.proxiesStyleSetting.set(style);
  };
  h.updateUnfold = [&proxies](models::OrderedSet<std::string> set) {
    proxies.updateCurrentUnfoldSet(std::move(set));
  };
  h.updateCurrentGroupName = [&proxies](const std::string& name) {
    proxies.updateCurrentGroupName(name);
  };
  // Turns a future into one callback with a text. The handler holds its own copy of the future so
  // that the result can still be read on completion, and get() rethrows a failure, which is why it
  // stands inside the try.
  auto answer = [](app::Future<std::string> f, ui::ProxiesBridge::Answer done) {
    f.onComplete([f, done = std::move(done)] {
      try {
        done(f.get());
      } catch (...) {
        // The failure's message, never an exception's debug form.
        done(actions::userFacingErrorMessage(std::current_exception()));
      }
    });
  };
  // A sync under safeRun that is not silent: a failure, or the core's refusal, is logged and shown
  // in the message dialog; the page refreshes the groups either way.
  h.updateProvider = [&proxies, global = actions.context().global](
                         const providers::ExternalProvider& p, std::function<void()> done) {
    // The future is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object, which is gone at the end of this statement.
    // A capture would dangle after the first suspension.
    auto step = [](app::Future<std::string> update) -> QCoro::Task<void> {
      const std::string refused = co_await update;
      // A refusal arrives as a normal, non-empty result. Throwing it gives safeRun one path for
      // refusals and failures alike; an empty text is success.
      if (!refused.empty()) throw app::MessageException(refused);
    }(proxies.updateProvider(p));
    actions::SafeRunOptions o;
    o.silence = false;
    app::spawn(actions::safeRun(*global, app::spawn(std::move(step)), std::move(o)))
        .onComplete(std::move(done));
  };
  // Unlike updateProvider, a failure here goes back to the page as text through answer and not
  // through safeRun.
  h.sideLoad = [&proxies, answer](const providers::ExternalProvider& p, std::string content,
                                  ui::ProxiesBridge::Answer done) {
    answer(proxies.sideLoadExternalProvider(p, std::move(content)), std::move(done));
  };
  h.updateGroupsDebounce = [&proxies] { proxies.updateGroupsDebounce(); };
  return h;
}

// Each of the three settings is watched and then pushed once, so a core manager built after the
// settings were loaded still gets their values. The parameters are handed over as serialized JSON
// text.
CoreLinkWiring::CoreLinkWiring(providers::SettingsContainers& settings,
                               providers::Derived<boost::json::object>& updateParams,
                               shell::CoreManager& core) {
  follows_.value(settings.currentProfileId,
                 [&core](const std::optional<int64_t>& id) { core.onCurrentProfileId(id); });
  core.onCurrentProfileId(settings.currentProfileId.get());
  follows_.value(updateParams, [&core](const boost::json::object& p) {
    core.onUpdateParams(boost::json::serialize(p));
  });
  core.onUpdateParams(boost::json::serialize(updateParams.get()));
  follows_.value(settings.appSetting,
                 [&core](const models::AppSettingProps& a) { core.onOpenLogs(a.openLogs); });
  core.onOpenLogs(settings.appSetting.get().openLogs);
}

WindowViewWiring::WindowViewWiring(QWindow& window,
                                   std::function<void(providers::ViewSize)> viewSize,
                                   std::function<void()> brightnessChanged,
                                   std::function<void()> pointerOver)
    : window_(window),
      brightnessChanged_(std::move(brightnessChanged)),
      pointerOver_(std::move(pointerOver)) {
  // Reads both sides from the window on each call, so a resize that changes width and height
  // reports twice. It captures the window and the callback but not this; the connections below
  // still end with this object, as it is their context.
  auto report = [&window, viewSize = std::move(viewSize)] {
    viewSize(providers::ViewSize{static_cast<double>(window.width()),
                                 static_cast<double>(window.height())});
  };
  QObject::connect(&window, &QWindow::widthChanged, this, report);
  QObject::connect(&window, &QWindow::heightChanged, this, report);
  report();
  // Two filters are needed: palette changes are taken from the application object, pointer events
  // from the window. Without an application object the first is skipped.
  if (qApp) qApp->installEventFilter(this);
  window_.installEventFilter(this);
}

// Does not touch the window, only the application if it still exists.
WindowViewWiring::~WindowViewWiring() {
  if (qApp) qApp->removeEventFilter(this);
}

// The application's filter sees the events of other objects too, hence the checks on watched. It
// returns false throughout, so no event is held back.
bool WindowViewWiring::eventFilter(QObject* watched, QEvent* event) {
  // Sent to the application once per palette change (and to each window beside it).
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && brightnessChanged_) {
    brightnessChanged_();
  }
  if (watched == &window_ && pointerOver_ &&
      (event->type() == QEvent::Enter || event->type() == QEvent::MouseMove)) {
    pointerOver_();
  }
  return false;
}

CloseShortcut::CloseShortcut(QWindow& window, std::function<void()> close)
    : window_(window), close_(std::move(close)) {
  window_.installEventFilter(this);
}

bool CloseShortcut::eventFilter(QObject* watched, QEvent* event) {
  // The type check has to come before the cast below, since only a key event may be treated as a
  // QKeyEvent.
  if (watched != &window_ || event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (!isCloseShortcut(key->key(), key->modifiers())) return false;
  if (close_) close_();
  // The key is consumed even when no close function was given.
  return true;
}

// The keypad flag is masked out before the comparison, and the rest must equal Ctrl exactly. Ctrl
// with or without the keypad flag matches; Ctrl+Shift+W does not.
bool isCloseShortcut(int key, Qt::KeyboardModifiers modifiers) {
  // A W from the keypad's side is still a W.
  return key == Qt::Key_W && (modifiers & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

providers::Brightness platformBrightness() {
  // The palette needs a GUI application. With a plain core application, or none, the cast gives
  // null and the answer is dark.
  if (!qobject_cast<QGuiApplication*>(qApp)) return providers::Brightness::dark;
  // Lightness runs from 0 to 255, so 128 is the middle: a window colour of #303030 has 48 and
  // counts as dark, #f0f0f0 has 240 and counts as light.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128
             ? providers::Brightness::dark
             : providers::Brightness::light;
}

}  // namespace velora::wiring
