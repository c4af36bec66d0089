#include "component/fakeip/pool.h"

#include "common/strings/strings.h"
#include "constant/metadata.h"

namespace orvane::component::fakeip {

namespace {

constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

// Two LRU caches, one per direction, each bounded to the pool's size; a read of one direction
// refreshes the other so that a live pair falls out of neither.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(size_t size)
      : ip_by_host_({lru::LruCache<std::string, netip::Addr>::WithSize(
            static_cast<ptrdiff_t>(size))}),
        host_by_ip_({lru::LruCache<netip::Addr, std::string>::WithSize(
            static_cast<ptrdiff_t>(size))}) {}

  void CloneTo(Store& target) override {
    auto* t = dynamic_cast<MemoryStore*>(&target);
    if (!t) return;
    ip_by_host_.CloneTo(t->ip_by_host_);
    host_by_ip_.CloneTo(t->host_by_ip_);
  }
  void DelByIP(const netip::Addr& ip) override {
    auto [host, ok] = host_by_ip_.Get(ip);
    if (ok) ip_by_host_.Delete(host);
    host_by_ip_.Delete(ip);
  }
  bool Exist(const netip::Addr& ip) override { return host_by_ip_.Exist(ip); }
  Status FlushFakeIP() override {
    ip_by_host_.Clear();
    host_by_ip_.Clear();
    return Ok();
  }
  std::optional<netip::Addr> GetByHost(std::string_view host) override {
    auto [ip, ok] = ip_by_host_.Get(std::string(host));
    if (!ok) return std::nullopt;
    host_by_ip_.Get(ip);
    return ip;
  }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override {
    auto [host, ok] = host_by_ip_.Get(ip);
    if (!ok) return std::nullopt;
    ip_by_host_.Get(host);
    return host;
  }
  void PutByHost(std::string_view host, const netip::Addr& ip) override {
    ip_by_host_.Set(std::string(host), ip);
  }
  void PutByIP(const netip::Addr& ip, std::string_view host) override {
    host_by_ip_.Set(ip, std::string(host));
  }

 private:
  lru::LruCache<std::string, netip::Addr> ip_by_host_;
  lru::LruCache<netip::Addr, std::string> host_by_ip_;
};

class CacheFileStore final : public Store {
 public:
  explicit CacheFileStore(PersistentStorePtr s) : s_(std::move(s)) {}
  void CloneTo(Store&) override {}
  void DelByIP(const netip::Addr& ip) override { s_->DelByIP(ip); }
  bool Exist(const netip::Addr& ip) override { return s_->GetByIP(ip).has_value(); }
  Status FlushFakeIP() override { return s_->FlushFakeIP(); }
  std::optional<netip::Addr> GetByHost(std::string_view host) override {
    return s_->GetByHost(host);
  }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override { return s_->GetByIP(ip); }
  void PutByHost(std::string_view host, const netip::Addr& ip) override { s_->PutByHost(host, ip); }
  void PutByIP(const netip::Addr& ip, std::string_view host) override { s_->PutByIP(ip, host); }

 private:
  PersistentStorePtr s_;
};

// The prefix's last address: every host bit set.
netip::Addr LastOf(const netip::Prefix& p) {
  auto b = p.Masked().addr().As16();
  const int bits = p.addr().Is4() ? p.Bits() + 96 : p.Bits();
  for (int i = bits; i < 128; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  auto a = netip::AddrFrom16(b);
  return p.addr().Is4() ? a.Unmap() : a;
}

}  // namespace

const Error& ErrInvalidIPNet() {
  static const Error e = MakeError("ipnet don't have valid ip", {});
  return e;
}

Result<std::shared_ptr<Pool>> Pool::New(const Options& o) {
  if (!o.ipnet.IsValid()) return Fail(ErrInvalidIPNet());
  const netip::Addr base = o.ipnet.Masked().addr();
  const netip::Addr last = LastOf(o.ipnet);
  netip::Addr first = base;
  for (int i = 0; i < 4 && first.IsValid(); ++i) first = first.Next();
  if (!first.IsValid() || first.Compare(last) >= 0) return Fail(ErrInvalidIPNet());
  std::shared_ptr<Pool> p(new Pool());
  p->gateway_ = base.Next();
  p->first_ = first;
  p->last_ = last;
  p->offset_ = first.Prev();
  p->ipnet_ = o.ipnet;
  if (o.persistent) {
    auto s = o.persistent(o.ipnet.addr().Is4() ? "fakeip" : "fakeip6");
    if (s) {
      p->store_ = std::make_unique<CacheFileStore>(std::move(s));
      p->persistent_ = true;
    }
  }
  if (!p->store_) p->store_ = std::make_unique<MemoryStore>(o.size);
  p->RestoreState();
  return p;
}

netip::Addr Pool::Get(std::string_view host) {
  offset_ = offset_.Next();
  if (!offset_.IsValid() || offset_.Compare(last_) >= 0) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

netip::Addr Pool::Lookup(std::string_view host) {
  const std::string h = strings::ToLower(host);
  std::lock_guard lk(mu_);
  if (auto ip = store_->GetByHost(h)) return *ip;
  netip::Addr ip = Get(h);
  store_->PutByHost(h, ip);
  return ip;
}

std::optional<std::string> Pool::LookBack(const netip::Addr& ip) {
  std::lock_guard lk(mu_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const netip::Addr& ip) {
  std::lock_guard lk(mu_);
  return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& old) {
  if (&old == this) return;
  std::scoped_lock lk(mu_, old.mu_);
  old.store_->CloneTo(*store_);
}

Status Pool::FlushFakeIP() {
  std::lock_guard lk(mu_);
  if (auto s = store_->FlushFakeIP(); !s) return s;
  cycle_ = false;
  offset_ = first_.Prev();
  return Ok();
}

void Pool::StoreState() {
  std::lock_guard lk(mu_);
  if (!persistent_) return;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

void Pool::RestoreState() {
  if (!persistent_) return;
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto off = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
    } else {
      (void)store_->FlushFakeIP();
      cycle_ = false;
      offset_ = first_.Prev();
    }
  } else if (store_->GetByIP(first_)) {
    (void)store_->FlushFakeIP();
    cycle_ = false;
    offset_ = first_.Prev();
  }
}

bool Skipper::ShouldSkipped(std::string_view domain) const {
  if (!Rules.empty()) {
    constant::Metadata m;
    m.host = std::string(domain);
    // The record has only a host: rules that would look up an address or a process see that
    // the lookups already ran and found nothing.
    constant::RuleMatchHelper h;
    h.ip_resolved = true;
    h.process_found = true;
    for (const auto& r : Rules) {
      auto res = r->Match(m, h);
      if (res.matched) return res.adapter == "real-ip";
    }
    return false;
  }
  bool matched = false;
  for (const auto& m : Host) {
    if (m && m->MatchDomain(domain)) {
      matched = true;
      break;
    }
  }
  return mode == Mode::kWhitelist ? !matched : matched;
}

}  // namespace orvane::component::fakeip
