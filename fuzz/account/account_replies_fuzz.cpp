// Feeds arbitrary reply bodies to the readers of the account service's records: plans, payment
// orders with their validation, support threads, announcements and the reason of a failure. A
// reader may refuse a body only with its documented failure, never crash.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "app/authorized/client.h"
#include "app/authorized/controller.h"
#include "app/authorized/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora::authorized;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return 0;
  (void)AuthAnnouncement::fromJson(&v);
  if (!v.is_object()) return 0;
  const auto& o = v.get_object();
  try {
    (void)itemsOf<AuthPlan>(o, AuthPlan::fromJson);
  } catch (const std::runtime_error&) {
    // A plan of the wrong shape refuses the whole list.
  }
  try {
    auto order = PaymentOrder::fromJson(o);
    (void)order.isAutomatic();
    (void)openPaymentAddress(order, [](const std::string&) {});
  } catch (const velora::app::StateError& e) {
    if (e.message() != "PAYMENT_ORDER_INVALID") __builtin_trap();
  }
  (void)itemsOf<SupportMessage>(o, SupportMessage::fromJson);
  for (const char* key : {"reason", "token", "status", "expiresAt", "orderNo"}) {
    (void)textOf(o, key);
    (void)dateOf(o, key);
  }
  (void)errorReason(std::make_exception_ptr(AuthHttpError("fuzz", 503, o)));
  return 0;
}
