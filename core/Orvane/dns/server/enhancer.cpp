#include "dns/server/server.h"

namespace orvane::dns::server {

namespace {
constexpr ptrdiff_t kMappingSize = 4096;

bool IsFakeOf(const component::fakeip::PoolPtr& p, const netip::Addr& ip) {
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}
}  // namespace

ResolverEnhancer::ResolverEnhancer(const EnhancerOptions& o)
    : ipv6_(o.ipv6), mode_(o.mode), use_hosts_(o.use_hosts) {
  if (mode_ == DNSMode::kNormal) return;
  pool_ = o.pool;
  if (ipv6_) pool6_ = o.pool6;
  skipper_ = o.skipper;
  fake_ip_ttl_ = o.fake_ip_ttl <= 0 ? 1 : static_cast<uint32_t>(std::min<int64_t>(o.fake_ip_ttl, UINT32_MAX));
  mapping_ = std::make_unique<Mapping>(std::initializer_list<lru::Option<netip::Addr, std::string>>{
      Mapping::WithSize(kMappingSize)});
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const netip::Addr& ip) const {
  if (pool_) {
    if (auto h = pool_->LookBack(ip)) return h;
  }
  if (pool6_) {
    if (auto h = pool6_->LookBack(ip)) return h;
  }
  if (mapping_) {
    auto [host, ok] = mapping_->Get(ip);
    if (ok) return host;
  }
  return std::nullopt;
}

Status ResolverEnhancer::FlushFakeIP() const {
  std::vector<Error> errs;
  if (pool_) {
    if (auto s = pool_->FlushFakeIP(); !s) errs.push_back(s.error());
  }
  if (pool6_) {
    if (auto s = pool6_->FlushFakeIP(); !s) errs.push_back(s.error());
  }
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

void ResolverEnhancer::InsertHostByIP(const netip::Addr& ip, const std::string& host) const {
  if (mapping_) mapping_->Set(ip, host);
}

bool ResolverEnhancer::IsExistFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  if (pool_ && pool_->Exist(ip)) return true;
  return pool6_ && pool6_->Exist(ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (pool_ && pool_->Broadcast() == ip) || (pool6_ && pool6_->Broadcast() == ip);
}

bool ResolverEnhancer::IsFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  return IsFakeOf(pool_, ip) || IsFakeOf(pool6_, ip);
}

void ResolverEnhancer::StoreFakePoolState() const {
  if (pool_) pool_->StoreState();
  if (pool6_) pool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& previous) {
  if (&previous == this) return;
  if (mapping_ && previous.mapping_) previous.mapping_->CloneTo(*mapping_);
  if (pool_ && previous.pool_) pool_->CloneFrom(*previous.pool_);
  if (pool6_ && previous.pool6_) pool6_->CloneFrom(*previous.pool6_);
}

}  // namespace orvane::dns::server
