// The window and application state the screens read, and the calls they make on the shell: the
// caption buttons, the proxy switch, the clipboard and the pure layout rules.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <vector>

#include "app/managers/window.h"
#include "app/models/core_records.h"

namespace velora::ui {

class ShellBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool pinned READ pinned NOTIFY captionChanged)
  Q_PROPERTY(bool maximized READ maximized NOTIFY captionChanged)
  Q_PROPERTY(bool fullScreen READ fullScreen NOTIFY captionChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY runningChanged)
  Q_PROPERTY(QString locale READ locale CONSTANT)
  // The speed card's chart: (i, up + down) of each traffic sample, oldest first; and the latest
  // sample as text.
  Q_PROPERTY(QVariantList trafficPoints READ trafficPoints NOTIFY trafficChanged)
  Q_PROPERTY(QString speedText READ speedText NOTIFY trafficChanged)
  // The user's setting to animate page changes (honoured in the narrow layout only).
  Q_PROPERTY(bool animatePages READ animatePages NOTIFY settingsChanged)

 public:
  struct Hooks {
    std::function<void()> startDrag, minimize, toggleMaximized, togglePin, close;
    std::function<void()> toggleRunning;
  };
  ShellBridge(QString locale, Hooks hooks, QObject* parent = nullptr)
      : QObject(parent), locale_(std::move(locale)), hooks_(std::move(hooks)) {}

  bool pinned() const { return caption_.isPinned; }
  bool maximized() const { return caption_.isMaximized; }
  bool fullScreen() const { return caption_.isFullScreen; }
  bool running() const { return running_; }
  bool hasProfile() const { return hasProfile_; }
  QString locale() const { return locale_; }

  void setCaption(const shell::WindowCaptionState& s);
  void setRunning(bool running, bool hasProfile);
  void setTraffic(const std::vector<models::Traffic>& samples);
  QVariantList trafficPoints() const { return trafficPoints_; }
  QString speedText() const { return speedText_; }
  bool animatePages() const { return animatePages_; }
  void setAnimatePages(bool on) {
    if (on == animatePages_) return;
    animatePages_ = on;
    emit settingsChanged();
  }

  Q_INVOKABLE void startDrag() { call(hooks_.startDrag); }
  Q_INVOKABLE void minimize() { call(hooks_.minimize); }
  Q_INVOKABLE void toggleMaximized() { call(hooks_.toggleMaximized); }
  Q_INVOKABLE void togglePin() { call(hooks_.togglePin); }
  Q_INVOKABLE void close() { call(hooks_.close); }
  Q_INVOKABLE void toggleRunning() { call(hooks_.toggleRunning); }
  Q_INVOKABLE void copyText(const QString& text);
  Q_INVOKABLE double speedCardHeight(double availableHeight) const;
  Q_INVOKABLE double announcementTop(double cardHeight) const;
  // The common dialog's box on a window of that size: {width, maxHeight}.
  Q_INVOKABLE QVariantMap dialogBox(double windowWidth, double windowHeight) const;
  Q_INVOKABLE QString reasonKey(const QString& code) const;
  // The plan grid's and account page's rules.
  Q_INVOKABLE QString priceText(double priceCents) const;
  Q_INVOKABLE QString planTitle(int durationDays, const QString& name) const;
  Q_INVOKABLE double planCardWidth(double availableWidth) const;
  Q_INVOKABLE bool plansSelectable(const QString& phase, const QString& reason) const;
  Q_INVOKABLE QString avatarLetter(const QString& username) const;
  Q_INVOKABLE QString expiryText(const QDateTime& at) const;
  // A byte count as traffic ("1.5MB") and a subscription's expiry ("Never expires" for 0).
  Q_INVOKABLE QString trafficText(double bytes) const;
  Q_INVOKABLE QString subscriptionExpiry(double expireSeconds) const;
  // The page's title: "dashboard", "proxies" (a fixed word for Chinese locales) or "account".
  Q_INVOKABLE QString pageTitle(const QString& label) const;
  // A modal message dialog of the window; its answer comes back through dialogAnswered.
  void requestDialog(const QString& title, const QString& text, const QString& confirm,
                     const QString& cancel, bool dismissible) {
    emit dialogRequested(title, text, confirm, cancel, dismissible);
  }
  Q_INVOKABLE void answerDialog(bool confirmed) { emit dialogAnswered(confirmed); }

 signals:
  void dialogRequested(const QString& title, const QString& text, const QString& confirm,
                       const QString& cancel, bool dismissible);
  void dialogAnswered(bool confirmed);
  void captionChanged();
  void runningChanged();
  void trafficChanged();
  void settingsChanged();

 private:
  static void call(const std::function<void()>& f) {
    if (f) f();
  }
  QString locale_;
  Hooks hooks_;
  shell::WindowCaptionState caption_;
  bool running_ = false;
  bool hasProfile_ = false;
  QVariantList trafficPoints_;
  QString speedText_;
  bool animatePages_ = true;
};

}  // namespace velora::ui
