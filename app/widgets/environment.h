// What every animated control of the kit shares within one QML engine: the clock that drives it,
// the frame ticker and whether the platform asks for no animations.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>

#include "app/common/clock.h"
#include "app/common/qt/qt_clock.h"

class QQmlEngine;
class QTimer;

namespace velora::widgets {

// Calls every subscriber once per frame (16 ms on the clock) while any is subscribed.
class Ticker {
 public:
  explicit Ticker(common::Clock& clock) : clock_(clock) {}
  ~Ticker();
  static constexpr common::Clock::Duration kFrame{16};

  void subscribe(QObject* owner, std::function<void()> onFrame);
  void unsubscribe(QObject* owner);
  bool active() const { return !subscribers_.isEmpty(); }

 private:
  void arm();
  common::Clock& clock_;
  QHash<QObject*, std::function<void()>> subscribers_;
  common::Clock::TimerId timer_ = 0;
};

class KitEnvironment : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool disableAnimations READ disableAnimations WRITE setDisableAnimations NOTIFY
                 disableAnimationsChanged)
 public:
  // The clock must outlive the environment.
  explicit KitEnvironment(common::Clock& clock, QObject* parent = nullptr);

  common::Clock& clock() { return clock_; }
  Ticker& ticker() { return ticker_; }
  bool disableAnimations() const { return disableAnimations_; }
  void setDisableAnimations(bool on);

  // Makes env the environment of every kit object created by engine.
  static void install(QQmlEngine& engine, KitEnvironment* env);
  // The environment of the engine that created obj; one on the real clock is made on first use
  // when none was installed.
  static KitEnvironment* of(const QObject* obj);
  static KitEnvironment* ofEngine(QQmlEngine* engine);

 signals:
  void disableAnimationsChanged();

 private:
  common::Clock& clock_;
  Ticker ticker_;
  bool disableAnimations_ = false;
};

}  // namespace velora::widgets
