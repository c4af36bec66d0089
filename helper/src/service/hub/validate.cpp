#include "helper/src/service/hub/validate.h"

#include <boost/json/basic_parser_impl.hpp>

#include "common/bytes/hex.h"
#include "common/strings/percent.h"
#include "common/strings/strings.h"

namespace velora::helper {

namespace {

// A hex digit written in lower case.
bool IsLowerHex(char c) { return orvane::bytes::IsHexDigit(c) && orvane::strings::ToLower(c) == c; }

// Accepts exactly one flat object of string members without repeated keys.
struct StrictHandler {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  const std::vector<std::string_view>* keys = nullptr;
  std::map<std::string, std::string> members;
  std::string key;
  std::string value;
  int depth = 0;

  using ec_t = boost::json::error_code;
  bool Refuse(ec_t& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t& ec) { return Refuse(ec); }
  bool on_array_end(std::size_t, ec_t& ec) { return Refuse(ec); }
  bool on_object_begin(ec_t& ec) { return ++depth == 1 ? true : Refuse(ec); }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t& ec) {
    if (depth != 1) return Refuse(ec);
    value.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t& ec) {
    if (depth != 1) return Refuse(ec);
    value.append(s.data(), s.size());
    if (!members.emplace(std::move(key), std::move(value)).second) return Refuse(ec);
    key.clear();
    value.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t& ec) {
    key.append(s.data(), s.size());
    if (std::find(keys->begin(), keys->end(), key) == keys->end()) return Refuse(ec);
    if (members.count(key)) return Refuse(ec);
    return true;
  }
  bool on_number_part(boost::json::string_view, ec_t& ec) { return Refuse(ec); }
  bool on_int64(int64_t, boost::json::string_view, ec_t& ec) { return Refuse(ec); }
  bool on_uint64(uint64_t, boost::json::string_view, ec_t& ec) { return Refuse(ec); }
  bool on_double(double, boost::json::string_view, ec_t& ec) { return Refuse(ec); }
  bool on_bool(bool, ec_t& ec) { return Refuse(ec); }
  bool on_null(ec_t& ec) { return Refuse(ec); }
  bool on_comment_part(boost::json::string_view, ec_t& ec) { return Refuse(ec); }
  bool on_comment(boost::json::string_view, ec_t& ec) { return Refuse(ec); }
};

}  // namespace

bool is_session_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), IsLowerHex);
}

bool is_core_address(std::string_view s) {
  return s.size() == kCorePipePrefix.size() + 32 &&
         s.substr(0, kCorePipePrefix.size()) == kCorePipePrefix &&
         is_session_id(s.substr(kCorePipePrefix.size()));
}

std::optional<std::map<std::string, std::string>> parse_strict_object(
    std::string_view body, const std::vector<std::string_view>& keys) {
  boost::json::basic_parser<StrictHandler> p(boost::json::parse_options{});
  p.handler().keys = &keys;
  boost::json::error_code ec;
  size_t n = p.write_some(false, body.data(), body.size(), ec);
  if (ec || n != body.size() || !p.done()) return std::nullopt;
  auto& members = p.handler().members;
  if (members.size() != keys.size()) return std::nullopt;
  return std::move(members);
}

std::optional<std::string> parse_ping_query(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  // Form decoding: percent escapes, '+' as a blank.
  auto decode = [](std::string_view s) -> std::optional<std::string> {
    auto r = orvane::strings::QueryUnescape(s);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  std::optional<std::string> digest;
  std::string_view rest = *query;
  for (;;) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value || *key != "coreSha256" || digest) return std::nullopt;
    digest = std::move(*value);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return digest;
}

}  // namespace velora::helper
