/*
 * Turns plain values into what the screens show: sizes, prices, labels and dates. The functions
 * keep no state and don't call one another, except that both expiry texts share one date
 * formatter. That formatter uses the time zone of the process, so the same instant can give
 * different dates on different machines.
 */
#include "app/screens/rules.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace velora::screens {

// The share applies between the limits: 900 gives 324, while 600 would give 216 and is raised to
// 280.
double speedCardHeight(double h) { return std::clamp(0.36 * h, 280.0, 360.0); }

DelayText delayText(int64_t d, std::string_view timeoutText) {
  // Text and colour are chosen separately: 0 gets the timeout text but is green, as only negative
  // values are red.
  std::string text = d > 0 ? std::to_string(d) + " ms" : std::string(timeoutText);
  if (d < 0) return {text, DelayColour::red, 0xF44336};
  if (d < 600) return {text, DelayColour::green, 0x4CAF50};
  return {text, DelayColour::amber, 0xC57F0A};
}

std::string priceText(int64_t cents) {
  // Whole units, a half going up; done in integers so that no cent value rounds the wrong way.
  int64_t units = cents >= 0 ? (cents + 50) / 100 : -((-cents + 49) / 100);
  return "¥" + std::to_string(units);
}

std::string planTitle(int64_t days, const std::string& name) {
  return days == 180 ? "6个月" : name;
}

double planCardWidth(double w) { return w < 540 ? w : (w - 12) / 2; }

bool plansSelectable(std::string_view phase, std::string_view reason) {
  return phase == "authorized" || phase == "pending" || reason == "AUTHORIZATION_EXPIRED";
}

std::string avatarLetter(const std::string& username) {
  if (username.empty()) return "F";
  unsigned char c = static_cast<unsigned char>(username[0]);
  if (c < 0x80) return std::string(1, static_cast<char>(std::toupper(c)));
  // A multi-byte first character: keep the whole UTF-8 sequence.
  size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
  return username.substr(0, std::min(len, username.size()));
}

namespace {
std::string localDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}
}  // namespace

std::string expiryText(std::optional<std::chrono::system_clock::time_point> at) {
  if (!at) return "—";
  return localDate(std::chrono::system_clock::to_time_t(*at));
}

std::string subscriptionExpiry(int64_t expireSeconds, std::string_view neverText) {
  if (expireSeconds == 0) return std::string(neverText);
  return localDate(static_cast<std::time_t>(expireSeconds));
}

DialogBox dialogBox(double w, double h) {
  return {std::min(w - 40, 300.0), std::min(h - 40, 500.0)};
}

}  // namespace velora::screens
