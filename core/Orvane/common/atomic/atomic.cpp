/*
 * Decodes JSON text into the atomic holders, calling Store only after parsing and type checks
 * succeed.
 */
#include "common/atomic/atomic.h"

namespace orvane::atomic {

Status Bool::UnmarshalJSON(std::string_view text) {
  boost::system::error_code ec;
  auto jv = boost::json::parse(text, ec);
  if (ec) return Fail(Error::FromCode(ec));
  if (!jv.is_bool()) return Fail("json: cannot unmarshal " + boost::json::serialize(jv) + " into bool");
  Store(jv.get_bool());
  return Ok();
}

Status Int64::UnmarshalJSON(std::string_view text) {
  boost::system::error_code ec;
  auto jv = boost::json::parse(text, ec);
  if (ec) return Fail(Error::FromCode(ec));
  auto r = boost::json::try_value_to<int64_t>(jv);
  // Boost.JSON converts a double that is a whole number, so 3.0 would pass as 3 without the
  // is_double test.
  if (!r || jv.is_double()) {
    return Fail("json: cannot unmarshal " + boost::json::serialize(jv) + " into int64");
  }
  Store(*r);
  return Ok();
}

}  // namespace orvane::atomic
