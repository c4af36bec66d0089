// Pure rules of the screens, kept apart from the views so they can be checked as tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora::screens {

// The dashboard's speed card: 36 % of the available height, kept within 280..360.
double speedCardHeight(double availableHeight);
// The announcement card sits 54 below the speed card's height.
inline double announcementTop(double speedCardHeight) { return speedCardHeight + 36 + 18; }

enum class DelayColour { red, green, amber };
struct DelayText {
  std::string text;  // "<d> ms" above 0, else "Timeout"
  DelayColour colour;
  uint32_t rgb;  // #F44336, #4CAF50, #C57F0A
  bool operator==(const DelayText&) const = default;
};
DelayText delayText(int64_t delayMs, std::string_view timeoutText = "Timeout");

// "¥" and the price in whole units, a half rounding up (1950 cents: ¥20).
std::string priceText(int64_t priceCents);
// A half-year plan is called by its length; others by their name.
std::string planTitle(int64_t durationDays, const std::string& name);
// Plan cards: one a line below 540 wide, two a line (sharing a gap of 12) from 540 up.
double planCardWidth(double availableWidth);
// Plans can be bought while authorized or pending, or when the authorization has expired.
bool plansSelectable(std::string_view phase, std::string_view reason);
// The avatar's letter: the first character of the name in upper case, "F" for no name.
std::string avatarLetter(const std::string& username);
// The local date as YYYY-MM-DD, or "—" without one.
std::string expiryText(std::optional<std::chrono::system_clock::time_point> at);
// A subscription's expiry: "Never expires" (the given text) for 0, else the local date.
std::string subscriptionExpiry(int64_t expireSeconds, std::string_view neverText = "Never expires");

// The common dialog's content box on a W x H window.
struct DialogBox {
  double width, maxHeight;
  bool operator==(const DialogBox&) const = default;
};
DialogBox dialogBox(double windowWidth, double windowHeight);

}  // namespace velora::screens
