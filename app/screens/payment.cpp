/*
 * Sorts orders into payment flows, vets payment addresses, and runs the repeated check of one
 * order. The checks form a chain: schedule() sets one timer, the timer calls runCheck(), and the
 * answer to that check calls schedule() again. The chain ends when an answer says paid, when the
 * checks are used up, or when a monitored order is found expired while scheduling. Going to the
 * background breaks it, and coming back restarts it with a check.
 */
#include "app/screens/payment.h"

#include <cctype>

namespace velora::screens {

using namespace std::chrono_literals;

bool isMonitored(const OrderView& o) { return o.paymentMode == "vmq_monitor"; }
bool isQuota(const OrderView& o) { return o.paymentMode == "qelpay"; }
bool isAutomatic(const OrderView& o) {
  return (o.paymentMode == "alipay_page" || o.paymentMode == "qelpay") &&
         (o.paymentUrl.has_value() || o.quotaReady);
}

PaymentFlow flowFor(const OrderView& o) {
  return isAutomatic(o) || isMonitored(o) ? PaymentFlow::automatic : PaymentFlow::manual;
}

bool openablePaymentUrl(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "alipays") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User info is cut before the port, as it may hold a colon itself: "user@h:8443" becomes
  // "h:8443", then "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host keeps its brackets, so its inner colons are not taken for a port; without the
    // closing bracket the host becomes empty and is refused.
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  if (host.empty()) return false;
  // No control characters or spaces anywhere: the address goes to another program as is.
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused here.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

PaymentChecker::PaymentChecker(common::Clock& clock, OrderView order, Hooks hooks)
    : clock_(clock), order_(std::move(order)), h_(std::move(hooks)),
      fast_(isMonitored(order_) || isQuota(order_)) {}

PaymentChecker::~PaymentChecker() {
  *alive_ = false;
  if (timer_) clock_.cancel(timer_);
}

common::Clock::Duration PaymentChecker::interval(int n) const {
  if (!fast_) return 10s;
  // n counts the checks already made, so the first 20 waits are 3 s; with 74 checks that gives 20
  // * 3 + 54 * 10 = 600 s.
  return n < 20 ? common::Clock::Duration(3s) : common::Clock::Duration(10s);
}

void PaymentChecker::firstFrame() {
  if (!isQuota(order_) && h_.open) h_.open();
  schedule();
}

void PaymentChecker::schedule() {
  if (done_ || timer_ || checks_ >= maxChecks()) return;
  if (isMonitored(order_) && order_.expiresAtMs && h_.wallNowMs &&
      h_.wallNowMs() >= *order_.expiresAtMs) {
    return;  // an expired monitored order is not checked any more
  }
  timer_ = clock_.schedule(interval(checks_), [this] {
    // Cleared first, because schedule() does nothing while a timer is noted, and an answer may
    // come before runCheck() returns.
    timer_ = 0;
    if (foreground_) runCheck();
  });
}

void PaymentChecker::runCheck() {
  if (done_ || running_ || checks_ >= maxChecks()) return;
  running_ = true;
  ++checks_;
  // The answer may arrive after the checker is gone; the weak pointer lets the callback notice
  // that before it touches a member.
  std::weak_ptr<bool> alive = alive_;
  h_.check([this, alive](bool paid) {
    auto a = alive.lock();
    if (!a || !*a) return;
    running_ = false;
    if (paid) {
      done_ = true;
      if (timer_) clock_.cancel(timer_);
      timer_ = 0;
      if (h_.close) h_.close(true);
      return;
    }
    // An answer that arrives in the background sets no timer; setForeground(true) picks the chain
    // up again.
    if (foreground_) schedule();
  });
}

void PaymentChecker::setForeground(bool fg) {
  if (fg == foreground_) return;
  foreground_ = fg;
  if (!fg) {
    if (timer_) clock_.cancel(timer_);
    timer_ = 0;
    return;
  }
  // Back in front: check at once, then go on with the schedule.
  runCheck();
}

}  // namespace velora::screens
