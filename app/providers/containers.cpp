/*
 * Holds the core's runtime state in observable State containers. Most changes are made on a copy
 * or on private counts and then stored whole through State::set, which tells watchers only of a
 * different value. The constructor ties the core status to the update markers, so any status but
 * connected clears them.
 */
#include "app/providers/containers.h"

namespace velora::providers {

void PendingDelayTests::publish() {
  std::set<std::string> keys;
  for (const auto& [k, n] : counts_) keys.insert(k);
  state_.set(std::move(keys));
}

void PendingDelayTests::acquire(const std::vector<std::string>& keys) {
  bool added = false;
  // The |= does not short-circuit, so each key is counted even after one was new. A key listed
  // twice counts twice and needs two releases.
  for (const auto& k : keys) added |= counts_[k]++ == 0;
  if (added) publish();
}

void PendingDelayTests::release(const std::vector<std::string>& keys) {
  bool removed = false;
  for (const auto& k : keys) {
    auto it = counts_.find(k);
    // A key without a count, for example after clear, is skipped, so no count goes negative.
    if (it == counts_.end()) continue;
    if (--it->second == 0) {
      counts_.erase(it);
      removed = true;
    }
  }
  if (removed) publish();
}

void PendingDelayTests::clear() {
  if (counts_.empty()) return;
  counts_.clear();
  publish();
}

int64_t UpdatingKeys::start(const std::string& key) {
  // One growing counter serves all keys, so a token of an ended run never matches a later run.
  const int64_t token = ++counter_;
  tokens_[key].insert(token);
  coreScoped_.insert(key);
  if (!state_.get().count(key)) {
    auto next = state_.get();
    next.insert(key);
    state_.set(std::move(next));
  }
  return token;
}

void UpdatingKeys::stop(const std::string& key, int64_t token) {
  auto it = tokens_.find(key);
  // An unknown or already used token ends nothing; the marker goes with the last token of its key.
  if (it == tokens_.end() || !it->second.erase(token)) return;
  if (it->second.empty()) stopKeys({key});
}

void UpdatingKeys::stopKeys(const std::vector<std::string>& keys) {
  auto next = state_.get();
  for (const auto& k : keys) {
    tokens_.erase(k);
    coreScoped_.erase(k);
    next.erase(k);
  }
  // Keys are only erased from the copy, so an equal size means that nothing was removed.
  if (next.size() != state_.get().size()) state_.set(std::move(next));
}

void UpdatingKeys::onCoreStatus(CoreStatus status) {
  if (status == CoreStatus::connected) return;
  // stopKeys erases from coreScoped_, so it is given a copy to walk through.
  stopKeys(std::vector<std::string>(coreScoped_.begin(), coreScoped_.end()));
}

RuntimeContainers::RuntimeContainers(const AppState& start, common::Clock& clock)
    : packages(start.packages),
      delayDataSource(start.delays),
      groups(start.groups),
      systemBrightness(start.brightness),
      providers(start.providers),
      requests(FixedList<models::TrackerInfo>(start.requestsLimit)),
      version(start.version),
      logs(FixedList<models::Log>(start.logsLimit)),
      traffics(FixedList<models::Traffic>(start.trafficsLimit)),
      clock_(clock) {
  coreWatch_ = coreStatus.watch([this](CoreStatus s) { updatingKeys.onCoreStatus(s); });
}

Loading& RuntimeContainers::loading(LoadingTag tag) {
  auto& l = loading_[tag];
  if (!l) l = std::make_unique<Loading>(clock_);
  return *l;
}

void RuntimeContainers::setProvider(const std::optional<ExternalProvider>& provider) {
  if (!provider) return;
  auto list = providers.get();
  for (auto& p : list) {
    if (p.name == provider->name) {
      p = *provider;
      providers.set(std::move(list));
      return;
    }
  }
}

void RuntimeContainers::setDelay(const std::string& url, const std::string& name,
                                 std::optional<int64_t> value) {
  const auto& current = delayDataSource.get();
  if (auto u = current.find(url); u != current.end()) {
    // A stored nullopt differs from a missing entry: the first one for a name is stored and told,
    // a second is dropped.
    if (auto d = u->second.find(name); d != u->second.end() && d->second == value) return;
  }
  auto next = current;
  next[url][name] = value;
  delayDataSource.set(std::move(next));
}

void RuntimeContainers::clearTraffics() {
  traffics.set(FixedList<models::Traffic>(traffics.get().maxLength()));
}

}  // namespace velora::providers
