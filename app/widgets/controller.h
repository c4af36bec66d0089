// An animation controller on the kit's clock: a value between 0 and 1 that runs forward over
// `duration` and in reverse over `reverseDuration`. The value is read from the clock at any
// moment; listeners hear of it once per frame and exactly at the end.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>

#include "app/common/clock.h"

namespace velora::widgets {

class KitEnvironment;

class MotionController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(int reverseDuration READ reverseDuration WRITE setReverseDuration NOTIFY
                 reverseDurationChanged)
  Q_PROPERTY(double value READ value NOTIFY valueChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool running READ running NOTIFY statusChanged)
 public:
  enum Status { Dismissed, Forward, Reverse, Completed };
  Q_ENUM(Status)

  explicit MotionController(QObject* parent = nullptr);
  // For C++ users and tests: bound to env at once.
  MotionController(KitEnvironment& env, int durationMs, int reverseMs = -1,
                   QObject* parent = nullptr);
  ~MotionController() override;

  int duration() const { return duration_; }
  void setDuration(int ms);
  // -1: the forward duration.
  int reverseDuration() const { return reverseDuration_; }
  void setReverseDuration(int ms);
  double value() const;
  Status status() const { return status_; }
  bool running() const { return status_ == Forward || status_ == Reverse; }

  Q_INVOKABLE void forward();
  Q_INVOKABLE void reverse();
  // Sets the value at once and stops; status Dismissed at 0, Completed at 1.
  Q_INVOKABLE void jumpTo(double v);
  Q_INVOKABLE void stop();

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void durationChanged();
  void reverseDurationChanged();
  void valueChanged();
  void statusChanged();
  void completed();
  void dismissed();

 private:
  void bind();
  void run(double target);
  void finish();
  void setStatus(Status s);
  void stopTimers();
  int span(bool forward) const;

  QPointer<KitEnvironment> env_;
  int duration_ = 300;
  int reverseDuration_ = -1;
  Status status_ = Dismissed;
  double from_ = 0;  // value when the current run started
  double target_ = 0;
  common::Clock::Duration startedAt_{0};
  common::Clock::TimerId endTimer_ = 0;
  bool pendingForward_ = false;  // forward() asked before the environment was known
  bool pendingReverse_ = false;
};

}  // namespace velora::widgets
