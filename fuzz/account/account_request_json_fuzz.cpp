// The account service's replies as requestJson reads them: a status and a body from a server
// reached over the network (or anything between). Input: the status as two big-endian bytes, then
// the body. A status of 500 or more fails with AuthHttpError carrying the body's object when it
// is one; below, a body that is not a JSON object fails with AuthFormatError; an object goes on
// to the readers of the service's records (plans, orders, support messages, announcements) and
// to the reason of a failure. Checks: only those failures, each where it belongs.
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
  if (size < 2) return 0;
  const int status = (data[0] << 8) | data[1];
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  json::object o;
  try {
    o = AuthorizedClient::replyObject(status, body, "/client/plans");
    if (status >= 500) __builtin_trap();
  } catch (const AuthHttpError& e) {
    if (status < 500 || e.status() != status) __builtin_trap();
    (void)errorReason(std::make_exception_ptr(e));
    return 0;
  } catch (const AuthFormatError&) {
    if (status >= 500) __builtin_trap();
    return 0;
  }
  try {
    (void)itemsOf<AuthPlan>(o, AuthPlan::fromJson);
  } catch (const std::runtime_error&) {
    // A plan of the wrong shape refuses the whole list.
  }
  try {
    auto order = PaymentOrder::fromJson(o);
    (void)order.isAutomatic();
  } catch (const velora::app::StateError& e) {
    if (e.message() != "PAYMENT_ORDER_INVALID") __builtin_trap();
  }
  (void)itemsOf<SupportMessage>(o, SupportMessage::fromJson);
  json::value whole(o);
  (void)AuthAnnouncement::fromJson(&whole);
  (void)errorReason(std::make_exception_ptr(AuthHttpError("fuzz", 404, o)));
  return 0;
}
