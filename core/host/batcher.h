// Events pushed to the application, batched.
//
// Producers anywhere in the engine call Push, which never waits. One batcher thread takes events
// from three bounded queues — priority first, normal before low but one low event after every
// eight normal ones — and writes batches of at most 32 events, at most 16 ms after a batch's
// first event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock/clock.h"

#include <boost/json.hpp>

namespace velora::core {

namespace json = boost::json;

struct Message {
  std::string type;
  // Either a value, or a function that makes the value when the batch is written (live records
  // such as a tracked connection show their counters as of that moment).
  std::variant<json::value, std::function<json::value()>> data;

  json::value DataValue() const;
};

// A bounded first-in first-out queue, safe for many producers and one consumer.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  bool TryPush(Message& m);  // moves m in on success
  bool DropOldest();
  std::optional<Message> TryPop();
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Message> q_;
};

enum class QueueKind { kPriority, kNormal, kLow };
QueueKind QueueFor(std::string_view type);

class EventQueues {
 public:
  static constexpr size_t kCapacity = 256;
  EventQueues() : priority_(kCapacity), normal_(kCapacity), low_(kCapacity) {}

  // Queues one event; never waits. Full priority: the new event is dropped. Full normal or low:
  // up to four attempts, each dropping the oldest waiting event when it fails.
  void Push(Message m);

  EventQueue& priority() { return priority_; }
  EventQueue& normal() { return normal_; }
  EventQueue& low() { return low_; }

  // Wakes the consumer; set by the batcher.
  void SetNotify(std::function<void()> notify) { notify_ = std::move(notify); }

 private:
  EventQueue priority_, normal_, low_;
  std::function<void()> notify_;
};

// The batcher's composition rules as a state machine on an injected clock.
class BatchComposer {
 public:
  using TimePoint = orvane::clock::TimePoint;
  using Flush = std::function<void(std::vector<Message>)>;
  static constexpr size_t kMaxBatch = 32;
  static constexpr std::chrono::milliseconds kMaxDelay{16};

  BatchComposer(EventQueues& queues, Flush flush) : queues_(queues), flush_(std::move(flush)) {}

  // Takes every event that is ready now, writing full batches as they fill.
  void Pump(TimePoint now);
  // Writes the batch when its timer has expired.
  void OnTime(TimePoint now);
  // When the running timer expires; nothing while the batch is empty.
  std::optional<TimePoint> Deadline() const { return deadline_; }
  size_t Pending() const { return batch_.size(); }

 private:
  void Add(Message m, TimePoint now);
  void Write();

  EventQueues& queues_;
  Flush flush_;
  std::vector<Message> batch_;
  std::optional<TimePoint> deadline_;
  int normal_since_low_ = 0;
};

// Runs a BatchComposer on its own thread for the life of the process.
class Batcher {
 public:
  // clock: the time the batches' timers run on.
  Batcher(EventQueues& queues, BatchComposer::Flush flush, orvane::clock::ClockPtr clock);
  ~Batcher();

 private:
  void Run();
  EventQueues& queues_;
  BatchComposer composer_;
  orvane::clock::ClockPtr clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// {"method":"message","arguments":[{"type":...,"data":...},...]}
std::string EncodeBatch(const std::vector<Message>& batch);

}  // namespace velora::core
