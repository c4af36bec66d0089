// Status notices: the short messages at the top right of the window. The manager queues them,
// shows a few at a time, merges repeats, lets an error push out an older harmless notice, pauses
// while the user drags one, and hides each after a time that depends on its level; a long one,
// or one the user has opened to read in full, stays until the user dismisses it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/clock.h"
#include "app/models/icon.h"

namespace velora::shell {

using models::MessageLevel;

struct MessageAction {
  std::string label;
  std::function<void()> run;
};

// One notice. Equality covers every field but the action's operation, which has no identity.
struct CommonMessage {
  std::string id;
  std::string text;
  MessageLevel level = MessageLevel::info;
  std::chrono::milliseconds duration{0};
  std::optional<MessageAction> actionState;

  bool operator==(const CommonMessage& o) const {
    return id == o.id && text == o.text && level == o.level && duration == o.duration &&
           actionState.has_value() == o.actionState.has_value() &&
           (!actionState || actionState->label == o.actionState->label);
  }
};

struct MessageEntry {
  CommonMessage message;
  bool visible = true;
  bool swiped = false;
};

class StatusManager {
 public:
  struct Options {
    common::Clock* clock = nullptr;
    std::function<std::string()> newId;       // a fresh random UUID version 4 text
    std::function<bool()> isMobile;           // the window's narrow layout shows fewer notices
    std::function<void()> onEntriesChanged;   // the view re-reads entries()
  };

  explicit StatusManager(Options o);
  ~StatusManager();
  StatusManager(const StatusManager&) = delete;
  StatusManager& operator=(const StatusManager&) = delete;

  // Shows or queues a notice; an empty text is ignored.
  void message(const std::string& text, std::optional<MessageAction> action = std::nullopt,
               MessageLevel level = MessageLevel::info);

  // From the notice card: swiped away (swiped) or its action button pressed (not swiped).
  void cancelMessage(const std::string& id, bool swiped);
  // A drag of a card started or ended.
  void setDragging(const std::string& id, bool dragging);
  // The user opened the card to read or copy its whole text: it no longer hides by itself.
  void keepMessage(const std::string& id);
  // The exit animation of a hidden notice has finished.
  void removeMessage(const std::string& id);

  // Newest first: the shown notices and those still fading out.
  const std::vector<MessageEntry>& entries() const { return entries_; }
  size_t waiting() const { return queue_.size(); }
  const std::deque<CommonMessage>& queue() const { return queue_; }

  // The duration of a notice that never hides by itself: only the user dismisses it.
  static constexpr std::chrono::milliseconds kUntilDismissed = std::chrono::milliseconds::max();
  // The characters a text may have and still hide after its level's time.
  static constexpr size_t kShortText = 100;

  static std::chrono::milliseconds durationFor(MessageLevel level, bool hasAction);
  // A long text (a folder to copy, a sentence with a cause) cannot be read, let alone copied, in
  // a few seconds: beyond kShortText characters it stays until dismissed (kUntilDismissed).
  static std::chrono::milliseconds durationFor(MessageLevel level, bool hasAction,
                                               std::string_view text);
  static constexpr size_t kQueueLimit = 8;

 private:
  bool merge(const CommonMessage& m);
  void trim();
  void process();
  void startTimer(const std::string& id, std::chrono::milliseconds d);
  void cancelTimer(const std::string& id);
  void hide(const std::string& id, bool swiped = false);
  void startMissingTimers();
  size_t visibleCount() const;
  void changed();

  Options o_;
  std::vector<MessageEntry> entries_;
  std::deque<CommonMessage> queue_;
  std::map<std::string, common::Clock::TimerId> timers_;
  std::optional<std::string> dragging_;
};

}  // namespace velora::shell
