#include "dns/server/apply.h"

namespace orvane::dns::server {

namespace {
// The server times its connections on the subsystem's clock unless it was given its own.
Server::Options ServerOptions(Server::Options o, const clock::ClockPtr& clock) {
  if (!o.clock) o.clock = clock;
  return o;
}
}  // namespace

Subsystem::Subsystem(Options o)
    : opts_(std::move(o)),
      server_(ServerOptions(opts_.server, opts_.env.clock)),
      persistent_(opts_.persistent) {}

void Subsystem::SetPersistentStores(component::fakeip::PersistentStoreFactory persistent) {
  std::lock_guard lk(mu_);
  persistent_ = std::move(persistent);
}

std::shared_ptr<ResolverEnhancer> Subsystem::Enhancer() const {
  std::lock_guard lk(mu_);
  return enhancer_;
}

void Subsystem::StoreFakePoolState() const {
  if (auto e = Enhancer()) e->StoreFakePoolState();
}

Status Subsystem::Apply(const Settings& s) {
  auto& front = *opts_.front;
  // The hosts table and the two switches belong to every apply, whatever the dns section says.
  front.SetHosts(s.hosts);
  front.SetDisableIPv6(!s.general_ipv6);
  front.SetIP4PConvert(s.ip4p_convert);
  component::fakeip::PoolPtr pool, pool6;
  if (s.enable && s.enhanced_mode == DNSMode::kFakeIP) {
    component::fakeip::PersistentStoreFactory persistent;
    if (s.store_fake_ip) {
      std::lock_guard lk(mu_);
      persistent = persistent_;
    }
    auto p = component::fakeip::Pool::New({s.fake_ip_range, s.fake_ip_pool_size, persistent});
    if (!p) return Fail(p.error());
    pool = *p;
    if (s.fake_ip_range6) {
      auto p6 = component::fakeip::Pool::New({*s.fake_ip_range6, s.fake_ip_pool_size, persistent});
      if (!p6) return Fail(p6.error());
      pool6 = *p6;
    }
  }

  if (!s.enable) {
    front.Install(nullptr);
    front.SetEnhancer(nullptr);
    front.SetService(nullptr);
    {
      std::lock_guard lk(mu_);
      enhancer_.reset();
    }
    server_.ReCreateServer("", nullptr);
    return Ok();
  }

  auto resolvers = std::make_shared<Resolvers>(NewResolver(s.resolver, opts_.env));
  EnhancerOptions eo;
  eo.ipv6 = s.ipv6 && s.general_ipv6;
  eo.mode = s.enhanced_mode;
  eo.pool = pool;
  eo.pool6 = pool6;
  eo.skipper = std::make_shared<const component::fakeip::Skipper>(s.fake_ip_filter);
  eo.fake_ip_ttl = s.fake_ip_ttl;
  eo.use_hosts = s.use_hosts;
  auto enhancer = std::make_shared<ResolverEnhancer>(eo);
  if (auto previous = Enhancer()) enhancer->PatchFrom(*previous);
  auto handler = std::make_shared<const Handler>(resolvers->Main, enhancer, opts_.front);
  auto service = std::make_shared<const ChainService>(handler);

  front.Install(resolvers);
  front.SetEnhancer(enhancer);
  front.SetService(service);
  front.SetUseSystemHosts(s.use_system_hosts);
  {
    std::lock_guard lk(mu_);
    enhancer_ = enhancer;
  }
  server_.ReCreateServer(s.listen, service);
  return Ok();
}

}  // namespace orvane::dns::server
