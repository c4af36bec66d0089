#include "transport/xhttp/reuse.h"

namespace orvane::transport::xhttp {

void reuseEntry::CloseOnce() {
  if (closed.exchange(true)) return;
  httputils::CloseTransport(*transport);
}

Status ReuseTransport::Close() {
  if (removed_.exchange(true)) return Ok();
  int32_t left = --entry_->openUsage;
  if (left < 0) {
    entry_->openUsage = 0;
    left = 0;
  }
  if (left > 0) return Ok();
  bool expired = entry_->unreusableAt && clock_->Now() > *entry_->unreusableAt;
  if (entry_->leftRequests <= 0 ||
      (entry_->maxReuseTimes > 0 && entry_->reuseCount >= entry_->maxReuseTimes) || expired) {
    entry_->CloseOnce();
  }
  return Ok();
}

Result<ReuseManagerPtr> ReuseManager::New(const ReuseConfig* r, TransportMaker maker,
                                          clock::ClockPtr clock) {
  if (!r) return ReuseManagerPtr();
  auto m = ResolveManagerConfig(r);
  if (!m) return Fail(m.error());
  auto e = ResolveEntryConfig(r);
  if (!e) return Fail(e.error());
  auto out = ReuseManagerPtr(new ReuseManager());
  out->maxConcurrency_ = m->maxConcurrency.Rand();
  out->maxConnections_ = m->maxConnections.Rand();
  out->cMaxReuseTimes_ = e->cMaxReuseTimes;
  out->hMaxRequestTimes_ = e->hMaxRequestTimes;
  out->hMaxReusableSecs_ = e->hMaxReusableSecs;
  out->maker_ = std::move(maker);
  out->clock_ = clock::Require(std::move(clock), "xhttp reuse manager");
  return out;
}

std::shared_ptr<ReuseTransport> ReuseManager::GetTransport() {
  auto now = clock_->Now();
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<reuseEntry>> kept;
  for (auto& e : entries_) {
    if (e->closed) continue;
    if (e->openUsage == 0 &&
        (e->leftRequests <= 0 || (e->unreusableAt && *e->unreusableAt < now))) {
      e->CloseOnce();
      continue;
    }
    kept.push_back(e);
  }
  entries_ = std::move(kept);
  std::shared_ptr<reuseEntry> pick;
  if (!entries_.empty() &&
      (maxConnections_ <= 0 || static_cast<int64_t>(entries_.size()) >= maxConnections_)) {
    for (auto& e : entries_) {
      if (e->closed || e->leftRequests <= 0) continue;
      if (e->maxReuseTimes >= 1 && e->reuseCount >= e->maxReuseTimes) continue;
      if (maxConcurrency_ >= 1 && e->openUsage >= maxConcurrency_) continue;
      if (!pick || e->openUsage < pick->openUsage) pick = e;
    }
  }
  if (pick) {
    ++pick->reuseCount;
  } else {
    pick = std::make_shared<reuseEntry>();
    pick->transport = maker_();
    pick->leftRequests = hMaxRequestTimes_.Max > 0
                             ? static_cast<int32_t>(hMaxRequestTimes_.Rand())
                             : kUnlimitedRequests;
    if (hMaxReusableSecs_.Max > 0) {
      pick->unreusableAt = now + std::chrono::seconds(hMaxReusableSecs_.Rand());
    }
    pick->maxReuseTimes =
        cMaxReuseTimes_.Max > 0 ? static_cast<int32_t>(cMaxReuseTimes_.Rand()) : 0;
    entries_.push_back(pick);
  }
  ++pick->openUsage;
  if (pick->leftRequests > 0) --pick->leftRequests;
  return std::make_shared<ReuseTransport>(pick, clock_);
}

void ReuseManager::Close() {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) e->CloseOnce();
  entries_.clear();
}

}  // namespace orvane::transport::xhttp
