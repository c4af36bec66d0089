// The account service's records as the application keeps them: plans, payment orders with their
// validation, support messages and the provider's announcement, read from JSON replies.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/codec.h"

namespace velora::authorized {

namespace json = boost::json;
using models::DateTime;

// A reply field "as text": a JSON text as is, any other value in its JSON form; none when the
// field is missing or null.
std::optional<std::string> textOf(const json::object& o, std::string_view key);
// true only for the JSON value true.
bool isTrue(const json::object& o, std::string_view key);
std::optional<DateTime> dateOf(const json::object& o, std::string_view key);

struct AuthPlan {
  std::string id;
  std::string name;
  int64_t durationDays = 0;
  int64_t priceCents = 0;
  bool operator==(const AuthPlan&) const = default;
  // Fails (std::runtime_error) when a field is missing or of another kind.
  static AuthPlan fromJson(const json::object& o);
};

struct PaymentOrder {
  std::string orderNo;
  std::string paymentMode = "manual_qr";
  std::optional<std::string> paymentUrl;  // only an address with a scheme and a host
  std::optional<int64_t> payableCents;
  std::optional<DateTime> expiresAt;
  std::optional<std::string> paymentQr;
  bool quotaReady = false;

  bool isMonitored() const { return paymentMode == "vmq_monitor"; }
  bool isQuotaPayment() const { return paymentMode == "qelpay"; }
  bool isAutomatic() const;
  // The address that may be handed to the browser: https, or the wallet scheme "alipays", with a
  // host. Anything else is never opened.
  std::optional<std::string> openableUrl() const;
  bool operator==(const PaymentOrder&) const = default;

  // Reads and validates the whole create-order reply; fails with StateError
  // "PAYMENT_ORDER_INVALID".
  static PaymentOrder fromJson(const json::object& o);
};

// Hands the order's payment address to the browser when it may be opened: an order that is not
// monitored, with an https (or "alipays") address that has a host. Answers whether it did.
bool openPaymentAddress(const PaymentOrder& order,
                        const std::function<void(const std::string&)>& openInBrowser);

struct SupportMessage {
  std::string sender = "client";
  std::string body;
  bool isClient() const { return sender == "client"; }
  bool operator==(const SupportMessage&) const = default;
  static SupportMessage fromJson(const json::object& o);
};

struct AuthAnnouncement {
  std::string title;
  std::string body;
  DateTime endsAt{};
  bool isActive(DateTime now) const { return !body.empty() && endsAt > now; }
  bool operator==(const AuthAnnouncement&) const = default;
  // none when the value is no object, the body is blank or endsAt is missing or unparsable.
  static std::optional<AuthAnnouncement> fromJson(const json::value* v);
};

// Every JSON object of the reply's "items" list, read with fn; other elements are skipped.
template <class T, class Fn>
std::vector<T> itemsOf(const json::object& reply, Fn fn) {
  std::vector<T> out;
  const auto* items = reply.if_contains("items");
  if (!items || !items->is_array()) return out;
  for (const auto& e : items->get_array()) {
    if (e.is_object()) out.push_back(fn(e.get_object()));
  }
  return out;
}

// A payment address split into scheme and host, as far as it parses.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace velora::authorized
