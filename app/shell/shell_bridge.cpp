/*
 * Holds the window caption, running and traffic state the shell's pages bind to, and answers their
 * questions about sizes and texts. The caption and running setters emit only on a change, while
 * setTraffic emits on each call. The remaining methods mostly convert between Qt and standard
 * types around functions of screens and common, so a change to a rule belongs there and not here.
 */
#include "app/shell/shell_bridge.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointF>

#include "app/common/common.h"
#include "app/screens/rules.h"
#include "app/shell/auth_view.h"

namespace velora::ui {

void ShellBridge::setCaption(const shell::WindowCaptionState& s) {
  if (s == caption_) return;
  caption_ = s;
  emit captionChanged();
}

// Both flags share one signal, so a slot sees them change together and never a new running with an
// old hasProfile.
void ShellBridge::setRunning(bool running, bool hasProfile) {
  if (running == running_ && hasProfile == hasProfile_) return;
  running_ = running;
  hasProfile_ = hasProfile;
  emit runningChanged();
}

void ShellBridge::setTraffic(const std::vector<models::Traffic>& samples) {
  // Rebuilt from scratch with the index as x, so the newest sample sits at size - 1: three samples
  // give x = 0, 1 and 2. An empty list clears both the points and the speed text.
  trafficPoints_.clear();
  for (size_t i = 0; i < samples.size(); ++i) {
    trafficPoints_ << QPointF(double(i), models::speed(samples[i]));
  }
  speedText_ =
      samples.empty() ? QString() : QString::fromStdString(models::speedText(samples.back()));
  emit trafficChanged();
}

void ShellBridge::copyText(const QString& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

double ShellBridge::speedCardHeight(double availableHeight) const {
  return screens::speedCardHeight(availableHeight);
}

double ShellBridge::announcementTop(double cardHeight) const {
  return screens::announcementTop(cardHeight);
}

QVariantMap ShellBridge::dialogBox(double windowWidth, double windowHeight) const {
  const screens::DialogBox box = screens::dialogBox(windowWidth, windowHeight);
  return {{QStringLiteral("width"), box.width}, {QStringLiteral("maxHeight"), box.maxHeight}};
}

QString ShellBridge::priceText(double priceCents) const {
  // The page passes numbers as double; the cast drops any fraction of a cent.
  return QString::fromStdString(screens::priceText(static_cast<int64_t>(priceCents)));
}

QString ShellBridge::planTitle(int durationDays, const QString& name) const {
  return QString::fromStdString(screens::planTitle(durationDays, name.toStdString()));
}

double ShellBridge::planCardWidth(double availableWidth) const {
  return screens::planCardWidth(availableWidth);
}

bool ShellBridge::plansSelectable(const QString& phase, const QString& reason) const {
  return screens::plansSelectable(phase.toStdString(), reason.toStdString());
}

QString ShellBridge::avatarLetter(const QString& username) const {
  return QString::fromStdString(screens::avatarLetter(username.toStdString()));
}

QString ShellBridge::expiryText(const QDateTime& at) const {
  // An invalid date stands for no expiry date and is passed on as nullopt. Its milliseconds must
  // not be used.
  if (!at.isValid()) return QString::fromStdString(screens::expiryText(std::nullopt));
  return QString::fromStdString(screens::expiryText(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(at.toMSecsSinceEpoch()))));
}

QString ShellBridge::trafficText(double bytes) const {
  const common::TrafficShow t = common::traffic(bytes);
  return QString::fromStdString(t.value + t.unit);
}

QString ShellBridge::subscriptionExpiry(double expireSeconds) const {
  // The text for a subscription without an end is translated here and passed in.
  return QString::fromStdString(screens::subscriptionExpiry(static_cast<int64_t>(expireSeconds),
                                                            qtTrId("infiniteTime").toStdString()));
}

QString ShellBridge::reasonKey(const QString& code) const { return authorizationReasonKey(code); }

QString ShellBridge::pageTitle(const QString& label) const {
  if (label == QLatin1String("proxies")) {
    // Any locale starting with "zh", such as zh_CN or zh_TW, gets this fixed title instead of the
    // translated one.
    if (locale_.startsWith(QLatin1String("zh"))) return QStringLiteral("代理");
    return qtTrId("proxies");
  }
  if (label == QLatin1String("account")) return qtTrId("authorizedAccount");
  // Any other label, an unknown one included, gets the dashboard's title.
  return qtTrId("dashboard");
}

}  // namespace velora::ui
