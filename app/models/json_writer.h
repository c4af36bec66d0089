// A compact JSON writer that keeps keys in the order they are written. The application's stored
// texts have a fixed byte form (keys in declaration order, no blanks), which a sorting JSON object
// would not keep.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace velora::models {

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void key(std::string_view k);
  void beginArray();
  void endArray();
  void string(std::string_view s);
  void integer(int64_t v);
  // Finite numbers in their shortest round-trip form; an integral value keeps a ".0" so that it
  // reads back as a real number. Non-finite values have no JSON form and are written as null.
  void number(double v);
  void boolean(bool v);
  void null();
  // Any Boost.JSON value, objects in their own order.
  void value(const boost::json::value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Appends s as a JSON string literal: quotes, backslashes and control characters escaped,
  // other characters as UTF-8, invalid UTF-8 replaced by U+FFFD.
  static void quote(std::string& out, std::string_view s);
  static bool isValidUtf8(std::string_view s);

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace velora::models
