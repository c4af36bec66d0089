/*
 * Moves notices from a waiting queue into a list of cards and hides them when their time is up. A
 * new message is merged with an equal one if possible; otherwise it is queued, the queue is
 * trimmed, and process() shows what fits. Timers, dismissals and the end of a drag call process()
 * again to fill freed places. A hidden card stays in the list, not counted against the limit,
 * until removeMessage() drops it. While dragging_ is set, no timer starts and nothing leaves the
 * queue.
 */
#include "app/managers/status_manager.h"

#include <algorithm>

#include "app/common/common.h"

namespace velora::shell {

using namespace std::chrono_literals;

StatusManager::StatusManager(Options o) : o_(std::move(o)) {}

StatusManager::~StatusManager() {
  // The scheduled callbacks hold this pointer, so none may outlive the manager.
  for (const auto& [id, timer] : timers_) o_.clock->cancel(timer);
}

std::chrono::milliseconds StatusManager::durationFor(MessageLevel level, bool hasAction) {
  std::chrono::milliseconds d = 3s;
  if (level == MessageLevel::warning) d = 5s;
  if (level == MessageLevel::error) d = 6s;
  // An action raises a shorter time to 6 s, so a warning goes from 5 s to 6 s and an error stays
  // as it is.
  if (hasAction) d = std::max<std::chrono::milliseconds>(d, 6s);
  return d;
}

// In UTF-8 the bytes after a character's first one have 10 as their top bits, so counting the
// other bytes counts characters. A hundred three-byte signs are 300 bytes but count as 100 and
// keep the level's time; one more makes the notice stay until dismissed.
std::chrono::milliseconds StatusManager::durationFor(MessageLevel level, bool hasAction,
                                                    std::string_view text) {
  const std::chrono::milliseconds base = durationFor(level, hasAction);
  // Characters, not bytes: a Chinese text reads as many signs as it has.
  const auto chars = static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  return chars <= kShortText ? base : kUntilDismissed;
}

void StatusManager::message(const std::string& text, std::optional<MessageAction> action,
                            MessageLevel level) {
  if (text.empty()) return;
  // Braced initialisers run left to right, so has_value() is read before the action is moved away.
  CommonMessage m{o_.newId(), text, level, durationFor(level, action.has_value(), text),
                  std::move(action)};
  common::log("message: " + text);
  if (merge(m)) return;
  queue_.push_back(std::move(m));
  trim();
  process();
}

// Returns true when the message needs no place of its own. A visible card takes over the new
// content and restarts its time; a repeat of a waiting message is dropped. A card that is already
// hidden does not count, so its text can be shown again.
bool StatusManager::merge(const CommonMessage& m) {
  for (auto& e : entries_) {
    if (e.visible && e.message.text == m.text && e.message.level == m.level) {
      // The card keeps its id, since its timer and the calls from the view find it by that.
      std::string id = e.message.id;
      // A card the user keeps open stays so when the same text comes again.
      const bool kept = e.message.duration == kUntilDismissed;
      e.message = m;
      e.message.id = id;
      if (kept) e.message.duration = kUntilDismissed;
      startTimer(id, e.message.duration);
      changed();
      return true;
    }
  }
  return std::any_of(queue_.begin(), queue_.end(), [&](const CommonMessage& q) {
    return q.text == m.text && q.level == m.level;
  });
}

void StatusManager::trim() {
  while (queue_.size() > kQueueLimit) {
    // The oldest message that is not an error goes first; if all are errors, the oldest error
    // goes.
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [](const CommonMessage& q) { return q.level != MessageLevel::error; });
    queue_.erase(it == queue_.end() ? queue_.begin() : it);
  }
}

size_t StatusManager::visibleCount() const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.visible; }));
}

void StatusManager::process() {
  if (dragging_) return;
  bool any = false;
  while (!queue_.empty()) {
    const size_t limit = o_.isMobile && o_.isMobile() ? 2 : 4;
    CommonMessage taken;
    if (visibleCount() < limit) {
      taken = std::move(queue_.front());
      queue_.pop_front();
    } else {
      // With no free place only an error may come in, even ahead of older waiting messages, and
      // only by hiding a visible notice that is not an error. If all the visible ones are errors,
      // it waits.
      auto err = std::find_if(queue_.begin(), queue_.end(), [](const CommonMessage& q) {
        return q.level == MessageLevel::error;
      });
      if (err == queue_.end()) break;
      // The oldest shown notice is the last visible one (the list is newest first).
      auto victim = std::find_if(entries_.rbegin(), entries_.rend(), [](const MessageEntry& e) {
        return e.visible && e.message.level != MessageLevel::error;
      });
      if (victim == entries_.rend()) break;
      hide(victim->message.id);
      taken = std::move(*err);
      queue_.erase(err);
    }
    // Copied out first, because the notice is moved into the list before its timer starts.
    std::string id = taken.id;
    auto d = taken.duration;
    entries_.insert(entries_.begin(), MessageEntry{std::move(taken), true, false});
    startTimer(id, d);
    any = true;
  }
  if (any) changed();
}

void StatusManager::startTimer(const std::string& id, std::chrono::milliseconds d) {
  // Cancelling first leaves at most one timer for an id, so a restart replaces the old time.
  cancelTimer(id);
  if (dragging_ || d == kUntilDismissed) return;
  timers_[id] = o_.clock->schedule(d, [this, id] {
    // The timer has fired, so its record goes before hide(), which would otherwise cancel it.
    timers_.erase(id);
    hide(id);
    process();
  });
}

void StatusManager::cancelTimer(const std::string& id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  o_.clock->cancel(it->second);
  timers_.erase(it);
}

void StatusManager::hide(const std::string& id, bool swiped) {
  cancelTimer(id);
  for (auto& e : entries_) {
    // A card already hidden is left alone, so a late call cannot change its swiped mark.
    if (e.message.id == id && e.visible) {
      e.visible = false;
      e.swiped = swiped;
      changed();
      return;
    }
  }
}

void StatusManager::startMissingTimers() {
  for (const auto& e : entries_) {
    // Timers start with the full duration, not what was left before a drag.
    if (e.visible && !timers_.count(e.message.id)) startTimer(e.message.id, e.message.duration);
  }
}

void StatusManager::setDragging(const std::string& id, bool dragging) {
  // A drag of another card replaces the current one, and only the end of the card now recorded
  // releases the freeze.
  if (dragging && dragging_ != id) {
    dragging_ = id;
    for (const auto& [tid, timer] : timers_) o_.clock->cancel(timer);
    timers_.clear();
  } else if (!dragging && dragging_ == id) {
    dragging_.reset();
    startMissingTimers();
    process();
  }
}

void StatusManager::keepMessage(const std::string& id) {
  for (auto& e : entries_) {
    if (e.message.id != id || !e.visible) continue;
    cancelTimer(id);
    if (e.message.duration != kUntilDismissed) {
      e.message.duration = kUntilDismissed;
      changed();
    }
    return;
  }
}

void StatusManager::cancelMessage(const std::string& id, bool swiped) {
  // Dismissing the dragged card also ends its drag; otherwise process() would stay blocked.
  if (dragging_ == id) dragging_.reset();
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                              [&](const CommonMessage& q) { return q.id == id; }),
               queue_.end());
  hide(id, swiped);
  startMissingTimers();
  process();
}

void StatusManager::removeMessage(const std::string& id) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const MessageEntry& e) { return e.message.id == id; });
  if (it == entries_.end()) return;
  // No process() call is needed: a hidden card had already given up its place.
  entries_.erase(it);
  changed();
}

void StatusManager::changed() {
  if (o_.onEntriesChanged) o_.onEntriesChanged();
}

}  // namespace velora::shell
