// A small JSON writer for byte forms that are fixed: the application and the external controller
// compare what the engine sends with what they expect, so object members come out exactly in the
// order they are written and strings are escaped the way Go's encoding/json escapes them: `<`, `>`
// and `&` as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, control
// characters as \n, \t, ... or \u00XX, and every byte that is not valid UTF-8 as \ufffd. The output
// is therefore always valid JSON, whatever bytes a string holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace orvane::jsonw {

// AppendString appends s as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);
// AppendValue appends v with strings escaped as above, members in v's order and numbers in Go's
// form; a number that is not finite is written as null.
void AppendValue(std::string& out, const boost::json::value& v);
// Quote returns s as a JSON string literal.
std::string Quote(std::string_view s);

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // Key starts a member of the current object; the next value written is its value.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Value(const boost::json::value& v);
  // Raw inserts already encoded JSON as one value.
  Writer& Raw(std::string_view json);
  // A list of strings; null when the list is absent (an absent list differs from an empty one).
  Writer& Strings(const std::optional<std::vector<std::string>>& list);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // For each open container: whether a value has been written (a comma comes before the next).
  std::vector<char> has_value_;
  bool after_key_ = false;
};

}  // namespace orvane::jsonw
