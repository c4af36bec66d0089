// The core's decoding of a call from the application: one JSON text becomes a method call (id,
// method, arguments), and the handlers' argument readers take fields out of the arguments as
// text, flags, integers, lists and maps. Whatever arrives: decoding answers with a call or an
// error (never a fault: a number is checked for range before it becomes an integer), an integer
// read from a number equals that number, and the answer to a decoded call encodes to JSON that
// parses back with the call's id.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/rpc.h"

using namespace velora::core;

namespace {

void ReadEverything(const json::value& args) {
  (void)ArgString(args);
  (void)ArgBool(args);
  if (auto n = ArgInt64(args); n && args.is_double() && static_cast<double>(*n) != args.get_double())
    std::abort();
  ArgReader r(args);
  (void)r.Object();
  if (!args.is_object()) return;
  for (const auto& kv : args.get_object()) {
    // The key as written, and in another case (matched without regard to case).
    std::string key(kv.key()), upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& k : {key, upper}) {
      std::string s;
      bool b = false;
      int64_t i = 0;
      std::vector<std::string> list;
      std::vector<std::pair<std::string, std::string>> map;
      (void)r.Read(k, s);
      (void)r.Read(k, b);
      const json::value* v = r.Find(k);  // what the reader reads under k
      if (!v) std::abort();
      if (r.Read(k, i) && v->is_double() && static_cast<double>(i) != v->get_double()) std::abort();
      (void)r.Read(k, list);
      (void)r.Read(k, map);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = DecodeMethodCall(text);
  if (!call) return 0;
  const json::value args = call->arguments ? *call->arguments : json::value(nullptr);
  ReadEverything(args);
  const std::string answer = EncodeResponse(call->id, args, nullptr);
  boost::system::error_code ec;
  json::value back = json::parse(answer, ec);
  if (ec || !back.is_object()) std::abort();
  const json::value* id = back.as_object().if_contains("id");
  if (call->id.empty() ? id != nullptr : (!id || !id->is_string() || id->get_string() != call->id))
    std::abort();
  return 0;
}
