#include "adapter/outbound/registry.h"

#include "adapter/outbound/builtin.h"

namespace orvane::adapter::outbound {

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d = structure::NewTagDecoder("proxy");
  return d;
}

Error NotBuilt(std::string_view subject, std::string_view what) {
  return Errorf("%s: %s is not built yet", subject, what);
}

void Registry::Register(std::string word, Constructor c) { kinds_[std::move(word)] = std::move(c); }

const Constructor* Registry::Find(std::string_view word) const {
  auto it = kinds_.find(word);
  return it == kinds_.end() ? nullptr : &it->second;
}

void RegisterBuiltin(Registry& r) {
  r.Register("direct", Kind<DirectOption>([](DirectOption o, const EnvironmentPtr& env) {
               return NewDirectWithOption(o, env);
             }));
  r.Register("dns", Kind<DnsOption>([](DnsOption o, const EnvironmentPtr& env) {
               return NewDnsWithOption(o, env);
             }));
  r.Register("reject", Kind<RejectOption>([](RejectOption o, const EnvironmentPtr& env) {
               return NewRejectWithOption(o, env);
             }));
  r.Register("rematch", Kind<RematchOption>([](RematchOption o, const EnvironmentPtr& env) {
               return NewRematch(o, env);
             }));
}

}  // namespace orvane::adapter::outbound
