// The URL reader that share links are written for.
//
// Share links come from tools that build and read them with Go's net/url, and their quirks are
// part of the format: the authority splits at its last "@", a port must be all digits, the user
// information is written back escaped, and a query pair that fails to decode is dropped. This
// reader keeps those rules so that a link converts the same way here as where it was made.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::common::convert {

// Query values by key, keys in ascending order (so Encode writes them sorted).
class QueryValues {
 public:
  // The first value of a key, empty when absent.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>& All(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  void Add(std::string key, std::string value) {
    values_[std::move(key)].push_back(std::move(value));
  }
  void Del(std::string_view key);
  // key=value pairs joined by "&", keys sorted, both query-escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The values of a query, and the first pair that failed to decode (or held ";"), which was dropped.
struct ParsedQuery {
  QueryValues values;
  Error err;
};
ParsedQuery ParseQuery(std::string_view query);

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;
  // The escaped text form: user name, then ":" and the password when one is set.
  std::string String() const;
};

struct Url {
  std::string scheme;
  std::string opaque;
  std::optional<Userinfo> user;
  std::string host;  // host or host:port, bracketed IPv6 kept
  std::string path;
  std::string raw_path;
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  std::string Hostname() const;
  std::string Port() const;
  QueryValues Query() const { return ParseQuery(raw_query).values; }
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  std::string String() const;
};

Result<Url> ParseUrl(std::string_view raw);

// Percent-decoding as a path segment ("+" stays), and query escaping / unescaping.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace orvane::common::convert
