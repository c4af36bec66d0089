#include "app/widgets/environment.h"

#include <QQmlEngine>
#include <QTimer>
#include <memory>

namespace velora::widgets {

Ticker::~Ticker() {
  if (timer_) clock_.cancel(timer_);
}

void Ticker::subscribe(QObject* owner, std::function<void()> onFrame) {
  subscribers_.insert(owner, std::move(onFrame));
  if (!timer_) arm();
}

void Ticker::unsubscribe(QObject* owner) {
  subscribers_.remove(owner);
  if (subscribers_.isEmpty() && timer_) {
    clock_.cancel(timer_);
    timer_ = 0;
  }
}

void Ticker::arm() {
  timer_ = clock_.schedule(kFrame, [this] {
    timer_ = 0;
    // A frame callback may unsubscribe itself or others: call a snapshot, skipping the gone.
    const auto owners = subscribers_.keys();
    for (QObject* owner : owners) {
      auto it = subscribers_.find(owner);
      if (it != subscribers_.end()) {
        auto fn = *it;
        fn();
      }
    }
    if (!subscribers_.isEmpty() && !timer_) arm();
  });
}

KitEnvironment::KitEnvironment(common::Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), ticker_(clock) {}

void KitEnvironment::setDisableAnimations(bool on) {
  if (on == disableAnimations_) return;
  disableAnimations_ = on;
  emit disableAnimationsChanged();
}

namespace {
constexpr const char* kProperty = "veloraKitEnvironment";

// The fallback environment owns its real clock; the holder base is built before and destroyed
// after the environment, whose ticker still cancels its timer on the clock.
struct ClockHolder {
  common::QtClock clock;
};
class OwnedEnvironment : private ClockHolder, public KitEnvironment {
 public:
  explicit OwnedEnvironment(QObject* parent) : KitEnvironment(ClockHolder::clock, parent) {}
};
}  // namespace

void KitEnvironment::install(QQmlEngine& engine, KitEnvironment* env) {
  engine.setProperty(kProperty, QVariant::fromValue<QObject*>(env));
}

KitEnvironment* KitEnvironment::ofEngine(QQmlEngine* engine) {
  if (!engine) return nullptr;
  auto* env = qobject_cast<KitEnvironment*>(engine->property(kProperty).value<QObject*>());
  if (!env) {
    env = new OwnedEnvironment(engine);
    install(*engine, env);
  }
  return env;
}

KitEnvironment* KitEnvironment::of(const QObject* obj) { return ofEngine(qmlEngine(obj)); }

}  // namespace velora::widgets
