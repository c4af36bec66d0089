// The outbound kinds by type word: each protocol package registers its word with a constructor
// that decodes the entry's map into its option record and makes the outbound. The proxy parser
// (adapter/parser.h) is built from a Registry; adapter/outbound/protocols lists the registration
// line of every protocol of this build.
//
// Also the one place where the refusals of things this build does not have are worded
// (NotBuilt): a protocol word, a transport or camouflage layer, a plugin, multiplexing.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adapter/outbound/base.h"

namespace orvane::adapter::outbound {

// What the proxy options set: copied into the option record's dial settings before decoding.
struct ProxySetting {
  constant::TunnelPtr tunnel_for_api;
  std::string provider_name;
};

// The decoder of option records: tag proxy, weak typing, "_" read as "-".
const structure::Decoder& ProxyDecoder();

// Decodes mapping into a fresh T whose dial settings carry `setting`.
template <class T>
Result<T> DecodeOption(const boost::json::object& mapping, const ProxySetting& setting) {
  T opt{};
  opt.basic.tunnel_for_api = setting.tunnel_for_api;
  opt.basic.provider_name = setting.provider_name;
  if (auto s = ProxyDecoder().Decode(mapping, &opt); !s) return Fail(s.error());
  return opt;
}

// Makes an outbound of one kind from the entry's map; the settings are already known.
using Constructor = std::function<Result<ProxyAdapterPtr>(
    const boost::json::object& mapping, const ProxySetting& setting, const EnvironmentPtr& env)>;

// The constructor of a kind whose option record is Opt and whose maker is
// make(Opt, EnvironmentPtr) -> Result<std::shared_ptr<T>> (or a plain std::shared_ptr<T>).
template <class Opt, class Make>
Constructor Kind(Make make) {
  return [make](const boost::json::object& mapping, const ProxySetting& setting,
                const EnvironmentPtr& env) -> Result<ProxyAdapterPtr> {
    auto opt = DecodeOption<Opt>(mapping, setting);
    if (!opt) return Fail(opt.error());
    auto out = make(std::move(*opt), env);
    if constexpr (requires { out.has_value(); }) {
      if (!out) return Fail(out.error());
      return ProxyAdapterPtr(std::move(*out));
    } else {
      return ProxyAdapterPtr(std::move(out));
    }
  };
}

class Registry {
 public:
  // A later registration of the same word replaces the earlier one.
  void Register(std::string word, Constructor c);
  // Null for an unknown word.
  const Constructor* Find(std::string_view word) const;

 private:
  std::map<std::string, Constructor, std::less<>> kinds_;
};

// The built-in kinds: direct, dns, reject, rematch.
void RegisterBuiltin(Registry& r);

// "<subject>: <what> is not built yet": the refusal of anything a configuration names that this
// build does not have, e.g. NotBuilt("proxy type vmess", "its outbound").
Error NotBuilt(std::string_view subject, std::string_view what);

}  // namespace orvane::adapter::outbound
