// Compiles arbitrary override expressions and applies them: the first line is the program, the
// rest (when it is a JSON object) the proxy map; a fixed proxy map is used as well. Compiling and
// applying must never crash, and applying must leave its input alone.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapter/provider/override.h"
#include "adapter/provider/override_ast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::adapter::provider;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view program = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  static const OverrideValue kProxy = OverrideFromJson(boost::json::parse(
      R"({"name":"hk-01","type":"vmess","server":"a.example","port":443.0,"udp":true,)"
      R"("alpn":["h2","http/1.1"],"ws-opts":{"path":"/ws","headers":{"Host":"h"}},"n":null})"));
  std::vector<OverrideValue> inputs{kProxy};
  boost::system::error_code ec;
  auto extra = boost::json::parse(rest, ec);
  if (!ec && extra.is_object()) inputs.push_back(OverrideFromJson(extra));

  if (auto e = OverrideExpr::New(program)) {
    for (const auto& proxy : inputs) {
      auto before = proxy;
      (void)e->Apply(proxy);
      if (!OverrideEqual(before, proxy)) std::abort();
    }
  }
  if (auto node = ParseOverrideValueExpr(program)) {
    OverrideStream out;
    (void)EvalOverrideStream(**node, kProxy, out);
  }
  return 0;
}
