// Fuzz target: YAML text through the bridge, then through the option decoder (lenient and strict)
// into a record with every kind of field, the ordered map's YAML and JSON forms, and the value
// written back as YAML.
#include <boost/json.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/orderedmap/orderedmap.h"
#include "common/structure/structure.h"
#include "common/yamljson/yamljson.h"

namespace {

using namespace orvane;

struct Inner {
  std::string sni;
  std::vector<std::string> alpn;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Field<&Inner::sni>("SNI", R"(proxy:"sni,omitempty")"),
        structure::Field<&Inner::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
    };
    return f;
  }
};

struct Everything {
  Inner embedded;
  std::string name;
  int port = 0;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool udp = false;
  std::vector<int> ports;
  std::vector<uint8_t> key;
  std::vector<std::vector<std::string>> nested;
  std::map<std::string, std::string> headers;
  std::map<int, bool> by_number;
  std::optional<Inner> tls;
  std::optional<std::optional<int>> twice;
  boost::json::value any;
  boost::json::object rest;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Embed<&Everything::embedded>("Inner"),
        structure::Field<&Everything::name>("Name", R"(proxy:"name")"),
        structure::Field<&Everything::port>("Port", R"(proxy:"port")"),
        structure::Field<&Everything::i8>("I8", R"(proxy:"i8,omitempty")"),
        structure::Field<&Everything::u16>("U16", R"(proxy:"u16,omitempty")"),
        structure::Field<&Everything::u64>("U64", R"(proxy:"u64,omitempty")"),
        structure::Field<&Everything::f32>("F32", R"(proxy:"f32,omitempty")"),
        structure::Field<&Everything::f64>("F64", R"(proxy:"f64,omitempty")"),
        structure::Field<&Everything::udp>("UDP", R"(proxy:"udp,omitempty")"),
        structure::Field<&Everything::ports>("Ports", R"(proxy:"ports,omitempty")"),
        structure::Field<&Everything::key>("Key", R"(proxy:"key,omitempty")"),
        structure::Field<&Everything::nested>("Nested", R"(proxy:"nested,omitempty")"),
        structure::Field<&Everything::headers>("Headers", R"(proxy:"headers,omitempty")"),
        structure::Field<&Everything::by_number>("ByNumber", R"(proxy:"by-number,omitempty")"),
        structure::Field<&Everything::tls>("TLS", R"(proxy:"tls,omitempty")"),
        structure::Field<&Everything::twice>("Twice", R"(proxy:"twice,omitempty")"),
        structure::Field<&Everything::any>("Any", R"(proxy:"any,omitempty")"),
        structure::Field<&Everything::rest>("Rest", R"(proxy:",remain")"),
    };
    return f;
  }
};

void DecodeAll(const boost::json::value& v) {
  Everything lenient;
  (void)structure::NewTagDecoder("proxy").Decode(v, &lenient);
  Everything strict;
  (void)structure::NewDecoder({"proxy", false, nullptr}).Decode(v, &strict);
}

bool HasNaN(const boost::json::value& v) {
  if (v.is_double()) return std::isnan(v.get_double());
  if (v.is_array())
    for (const auto& e : v.get_array())
      if (HasNaN(e)) return true;
  if (v.is_object())
    for (const auto& [k, e] : v.get_object())
      if (HasNaN(e)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yamljson::Limits limits;
  limits.max_alias_values = 100'000;  // keeps each run short; the bound itself is what is tested
  auto doc = yamljson::Parse(text, limits);
  if (!doc) return 0;
  DecodeAll(*doc);
  if (doc->is_object()) {
    for (const auto& [k, v] : doc->get_object()) DecodeAll(v);
    orderedmap::Map m;
    (void)orderedmap::UnmarshalYAML(m, *doc);
    std::string json = orderedmap::MarshalJSON(m);
    orderedmap::Map back;
    if (!orderedmap::UnmarshalJSON(back, json)) __builtin_trap();  // always valid JSON
  }
  // Writing the value as YAML must give text that the bridge reads again to the same value
  // (NaN aside, which never equals itself).
  std::string written = yamljson::ToYaml(*doc);
  auto again = yamljson::Parse(written, limits);
  if (!again) __builtin_trap();
  if (!HasNaN(*doc) && *again != *doc) __builtin_trap();
  return 0;
}
