#include "app/authorized/records.h"

#include <QUrl>
#include <stdexcept>

#include "app/common/common.h"
#include "app/corelink/desktop/async.h"
#include "app/models/codec.h"

namespace velora::authorized {

std::optional<std::string> textOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return std::string(v->get_string());
  return json::serialize(*v);
}

bool isTrue(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::optional<DateTime> dateOf(const json::object& o, std::string_view key) {
  auto text = textOf(o, key);
  if (!text) return std::nullopt;
  auto t = models::parseIso8601(*text);
  if (!t) return std::nullopt;
  return *t;
}

namespace {
std::string requiredText(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) throw std::runtime_error("plan field " + std::string(key));
  return std::string(v->get_string());
}
// A JSON number made an integer (fractions cut), as the service's numbers are read; a number
// outside the 64-bit range is refused like a missing one.
int64_t requiredNumber(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_number()) throw std::runtime_error("plan field " + std::string(key));
  auto n = models::Codec<int64_t>::read(*v);
  if (!n) throw std::runtime_error("plan field " + std::string(key) + " out of range");
  return *n;
}
}  // namespace

AuthPlan AuthPlan::fromJson(const json::object& o) {
  AuthPlan p;
  p.id = requiredText(o, "id");
  p.name = requiredText(o, "name");
  p.durationDays = requiredNumber(o, "duration_days");
  p.priceCents = requiredNumber(o, "price_cents");
  return p;
}

std::optional<UrlParts> parseUrl(std::string_view text) {
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                 QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  return UrlParts{url.scheme().toLower().toStdString(), url.host().toStdString()};
}

namespace {
bool isPayableAddress(const std::optional<std::string>& url) {
  if (!url) return false;
  auto parts = parseUrl(*url);
  return parts && !parts->host.empty() && (parts->scheme == "https" || parts->scheme == "alipays");
}
}  // namespace

bool PaymentOrder::isAutomatic() const {
  if (paymentMode == "alipay_page" || paymentMode == "qelpay") {
    return paymentUrl.has_value() || quotaReady;
  }
  return false;
}

std::optional<std::string> PaymentOrder::openableUrl() const {
  if (!isPayableAddress(paymentUrl)) return std::nullopt;
  return paymentUrl;
}

PaymentOrder PaymentOrder::fromJson(const json::object& o) {
  PaymentOrder order;
  order.orderNo = textOf(o, "orderNo").value_or("");
  order.paymentMode = textOf(o, "paymentMode").value_or("manual_qr");
  if (auto url = textOf(o, "paymentUrl")) {
    auto parts = parseUrl(*url);
    if (parts && !parts->host.empty()) order.paymentUrl = *url;
  }
  if (const auto* v = o.if_contains("payableCents")) {
    if (v->is_int64()) order.payableCents = v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      order.payableCents = static_cast<int64_t>(v->get_uint64());
    }
  }
  order.expiresAt = dateOf(o, "expiresAt");
  if (const auto* v = o.if_contains("paymentQr"); v && v->is_string()) {
    order.paymentQr = std::string(v->get_string());
  }
  order.quotaReady = isTrue(o, "quotaReady");

  const bool payable = order.payableCents && *order.payableCents > 0;
  bool valid = true;
  if (order.paymentMode == "vmq_monitor") {
    valid = payable && order.expiresAt.has_value();
  } else if (order.paymentMode == "qelpay") {
    valid = payable && (order.quotaReady || isPayableAddress(order.paymentUrl));
  }
  if (!valid) throw app::StateError("PAYMENT_ORDER_INVALID");
  return order;
}

bool openPaymentAddress(const PaymentOrder& order,
                        const std::function<void(const std::string&)>& openInBrowser) {
  if (order.isMonitored()) return false;
  auto url = order.openableUrl();
  if (!url) return false;
  openInBrowser(*url);
  return true;
}

SupportMessage SupportMessage::fromJson(const json::object& o) {
  SupportMessage m;
  m.sender = textOf(o, "sender").value_or("client");
  m.body = textOf(o, "body").value_or("");
  return m;
}

std::optional<AuthAnnouncement> AuthAnnouncement::fromJson(const json::value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  AuthAnnouncement a;
  a.title = common::trim(textOf(o, "title").value_or(""));
  a.body = common::trim(textOf(o, "body").value_or(""));
  auto ends = dateOf(o, "endsAt");
  if (a.body.empty() || !ends) return std::nullopt;
  a.endsAt = *ends;
  return a;
}

}  // namespace velora::authorized
