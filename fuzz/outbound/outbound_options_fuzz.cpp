// Feeds arbitrary JSON as one proxy entry: decoded into the shared transport block (its TLSMirror
// settings, traffic generator included, converted for the dial) and built into a stack (with the
// protocol's TLS on and off), and parsed as each protocol kind of this build;
// every step must answer with a value or an error, never crash.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>

#include "adapter/outbound/stack/stack.h"
#include "adapter/parser.h"
#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ob = orvane::adapter::outbound;
  namespace json = boost::json;
  static const auto parser = std::make_shared<const orvane::adapter::ProxyParser>();
  static const auto env = ob::testing::TestEnvironment();
  boost::system::error_code ec;
  json::value v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !v.is_object()) return 0;
  json::object m = v.as_object();

  ob::stack::TransportOptions block;
  if (ob::ProxyDecoder().Decode(m, &block)) {
    (void)ob::stack::TLSMirrorConfigOf(block.security.tlsmirror_opts);
    for (bool tls : {false, true}) {
      auto s = ob::stack::Stack::Build(
          block, {.subject = "fuzz", .addr = "127.0.0.1:1", .tls = tls, .server_name = "a.test"},
          *env);
      if (s) (void)(*s)->Security();
    }
  }
  orvane::adapter::ParseEnv penv = orvane::adapter::testing::TestParseEnv();
  penv.outbound = env;
  penv.parser = parser;
  for (const char* type : {"http", "socks5", "ss", "vmess", "trojan"}) {
    m["type"] = type;
    auto p = orvane::adapter::ParseProxy(m, penv);
    if (p) (void)(*p)->Addr();
  }
  return 0;
}
