// Method calls from the application and their answers.
//
// Each call is answered exactly once: every copy of a Response shares one answered flag, and only
// the caller that flips it sends anything.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "common/errors/error.h"

namespace velora::core {

namespace json = boost::json;
using orvane::Error;
using orvane::Result;

struct MethodCall {
  std::string id;
  std::string method;
  std::optional<json::value> arguments;  // absent when the key is missing
};

// Decodes one frame payload; an error for anything that is not a call object.
Result<MethodCall> DecodeMethodCall(std::string_view payload);

namespace codes {
inline constexpr const char* kInvalidArguments = "invalid_arguments";
inline constexpr const char* kNotImplemented = "not_implemented";
inline constexpr const char* kInternalError = "internal_error";
inline constexpr const char* kCoreError = "core_error";
inline constexpr const char* kProviderNotFound = "provider_not_found";
inline constexpr const char* kProviderUpdating = "provider_updating";
inline constexpr const char* kProviderUpdateError = "provider_update_error";
inline constexpr const char* kRequestBadResponse = "request_bad_response";
inline constexpr const char* kRequestError = "request_error";
}  // namespace codes

// Encodes {"id"?, "result", "error"?} in that key order.
std::string EncodeResponse(const std::string& id, const json::value& result,
                           const json::value* error);

class Response {
 public:
  using Sender = std::function<void(std::string payload)>;
  Response(std::string id, Sender send)
      : id_(std::move(id)), send_(std::move(send)), answered_(std::make_shared<std::atomic<bool>>()) {}

  void Success(json::value result) const;
  void Failure(std::string_view code, std::string message, json::value details = nullptr) const;
  void NotImplemented(std::string_view method) const;
  bool Answered() const { return answered_->load(); }
  const std::string& id() const { return id_; }

 private:
  bool Claim() const {
    bool expected = false;
    return answered_->compare_exchange_strong(expected, true);
  }
  std::string id_;
  Sender send_;
  std::shared_ptr<std::atomic<bool>> answered_;
};

// Reads JSON into argument records the way the application's encoder expects: object keys match
// field keys exactly first, then without regard to letter case; unknown keys are ignored; absent
// keys leave the field as it was; a value of the wrong kind fails the whole decoding.
class ArgReader {
 public:
  explicit ArgReader(const json::value& v) : v_(v) {}
  // Fails unless the value is an object (or null, which leaves every field as it is).
  orvane::Status Object() const;
  const json::value* Find(std::string_view key) const;

  orvane::Status Read(std::string_view key, std::string& out) const;
  orvane::Status Read(std::string_view key, bool& out) const;
  orvane::Status Read(std::string_view key, int64_t& out) const;
  orvane::Status Read(std::string_view key, std::vector<std::string>& out) const;
  orvane::Status Read(std::string_view key, std::vector<std::pair<std::string, std::string>>& out) const;

 private:
  const json::value& v_;
};

// Conversions of a whole argument value, with the reader's error texts.
Result<std::string> ArgString(const json::value& v);
Result<bool> ArgBool(const json::value& v);
Result<int64_t> ArgInt64(const json::value& v);

}  // namespace velora::core
