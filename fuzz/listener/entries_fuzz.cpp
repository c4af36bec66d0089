// An entry of the `listeners` list comes from a profile: whatever its JSON, the inbound types must
// refuse it or build a listener that names itself and compares equal to its own options, without
// opening anything.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>

#include "listener/listener.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !v.is_object()) return 0;
  auto types = listener::BuiltinTypes();
  auto l = types->Parse(v.as_object());
  if (!l) {
    if (l.error().Text().empty()) std::abort();
    return 0;
  }
  auto c = (*l)->Config();
  if (!c || !c->Equal(*c) || c->Name() != (*l)->Name()) std::abort();
  // A second parse of the same entry compares equal: a reload keeps the running listener.
  auto again = types->Parse(v.as_object());
  if (!again || !(*again)->Config()->Equal(*c)) std::abort();
  (void)(*l)->RawAddress();
  return 0;
}
