// Which payment flow an order takes, which payment addresses may be opened, and the automatic
// payment dialog's checking schedule on the application's clock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/clock.h"

namespace velora::screens {

struct OrderView {
  std::string orderNo;
  std::string paymentMode = "manual_qr";
  std::optional<std::string> paymentUrl;
  std::optional<int64_t> expiresAtMs;  // wall time, milliseconds since the epoch
  bool quotaReady = false;
};

bool isMonitored(const OrderView& o);  // "vmq_monitor"
bool isQuota(const OrderView& o);      // "qelpay"
bool isAutomatic(const OrderView& o);  // "alipay_page"/"qelpay" with an address or a ready quota

enum class PaymentFlow { manual, automatic };
PaymentFlow flowFor(const OrderView& o);

// A payment address is handed to the system only with the scheme https or the payment
// application's own scheme "alipays", and a host.
bool openablePaymentUrl(std::string_view url);

// The automatic payment dialog: opens the payment page once (unless the order is a quota
// payment), then checks the order on a schedule while the application is in the foreground, and
// closes with true at the first check that says paid.
class PaymentChecker {
 public:
  struct Hooks {
    // Checks the order once; answers through the callback whether it is paid.
    std::function<void(std::function<void(bool paid)>)> check;
    std::function<void()> open;         // opens the payment page
    std::function<void(bool)> close;    // the dialog's answer
    std::function<int64_t()> wallNowMs; // for a monitored order's expiry
  };
  PaymentChecker(common::Clock& clock, OrderView order, Hooks hooks);
  ~PaymentChecker();

  void firstFrame();
  void setForeground(bool foreground);
  int checks() const { return checks_; }
  int maxChecks() const { return fast_ ? 74 : 30; }
  // The wait before the next check after n checks have been made.
  common::Clock::Duration interval(int n) const;

 private:
  void schedule();
  void runCheck();
  common::Clock& clock_;
  OrderView order_;
  Hooks h_;
  bool fast_;
  bool foreground_ = true;
  bool running_ = false;
  bool done_ = false;
  int checks_ = 0;
  common::Clock::TimerId timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velora::screens
