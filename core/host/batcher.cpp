/*
 * Sorts events by type into three bounded queues and gathers them into batches for a flush
 * callback. Push runs on the producer's thread and signals the consumer; the Batcher's thread then
 * calls Pump, which drains the queues through Add, and OnTime, which writes a batch whose time is
 * up. Each queue has its own lock, while the composer has none and must be driven by one thread.
 * EncodeBatch turns a batch into one JSON frame.
 */
#include "core/host/batcher.h"

#include "common/jsonw/jsonw.h"

namespace velora::core {

json::value Message::DataValue() const {
  if (const auto* v = std::get_if<json::value>(&data)) return *v;
  // The function runs on each call, so two calls can give different values; an empty function
  // gives null.
  const auto& f = std::get<std::function<json::value()>>(data);
  return f ? f() : json::value(nullptr);
}

bool EventQueue::TryPush(Message& m) {
  std::lock_guard lk(mu_);
  // On a full queue m is left untouched, which lets Push try again with the same message.
  if (q_.size() >= capacity_) return false;
  q_.push_back(std::move(m));
  return true;
}

bool EventQueue::DropOldest() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return false;
  q_.pop_front();
  return true;
}

std::optional<Message> EventQueue::TryPop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  Message m = std::move(q_.front());
  q_.pop_front();
  return m;
}

size_t EventQueue::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

QueueKind QueueFor(std::string_view type) {
  if (type == "loaded" || type == "geoUpdate") return QueueKind::kPriority;
  if (type == "log" || type == "request") return QueueKind::kLow;
  return QueueKind::kNormal;
}

void EventQueues::Push(Message m) {
  switch (QueueFor(m.type)) {
    case QueueKind::kPriority:
      if (!priority_.TryPush(m)) return;
      break;
    case QueueKind::kNormal:
    case QueueKind::kLow: {
      EventQueue& q = QueueFor(m.type) == QueueKind::kLow ? low_ : normal_;
      bool added = false;
      for (int attempt = 0; attempt < 4 && !added; ++attempt) {
        added = q.TryPush(m);
        if (!added) q.DropOldest();
      }
      if (!added) return;
      break;
    }
  }
  if (notify_) notify_();
}

void BatchComposer::Add(Message m, TimePoint now) {
  // Only the first event starts the timer; later ones join without moving it, so a steady trickle
  // cannot hold a batch back.
  if (batch_.empty()) deadline_ = now + kMaxDelay;
  batch_.push_back(std::move(m));
  if (batch_.size() >= kMaxBatch) Write();
}

void BatchComposer::Write() {
  deadline_.reset();
  std::vector<Message> out;
  // batch_ and deadline_ are both cleared before flush_ runs, so the composer is already in its
  // empty state when the callback is entered.
  out.swap(batch_);
  if (!out.empty()) flush_(std::move(out));
}

void BatchComposer::Pump(TimePoint now) {
  for (;;) {
    if (auto m = queues_.priority().TryPop()) {
      Add(std::move(*m), now);
      continue;
    }
    if (normal_since_low_ >= 8) {
      auto m = queues_.low().TryPop();
      // Reset even if no low event was waiting: one that arrives just after may see eight more
      // normal events go first.
      normal_since_low_ = 0;
      if (m) {
        Add(std::move(*m), now);
        continue;
      }
    }
    if (auto m = queues_.normal().TryPop()) {
      Add(std::move(*m), now);
      ++normal_since_low_;
      continue;
    }
    // Nothing of priority or normal is waiting: a waiting low event is served now.
    if (auto m = queues_.low().TryPop()) {
      Add(std::move(*m), now);
      normal_since_low_ = 0;
      continue;
    }
    return;
  }
}

void BatchComposer::OnTime(TimePoint now) {
  if (deadline_ && now >= *deadline_) Write();
}

Batcher::Batcher(EventQueues& queues, BatchComposer::Flush flush, orvane::clock::ClockPtr clock)
    : queues_(queues), composer_(queues, std::move(flush)),
      clock_(orvane::clock::Require(std::move(clock), "message batcher")) {
  queues_.SetNotify([this] {
    {
      std::lock_guard lk(mu_);
      wake_ = true;
    }
    cv_.notify_one();
  });
  thread_ = std::thread([this] { Run(); });
}

Batcher::~Batcher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  queues_.SetNotify(nullptr);
}

void Batcher::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Cleared before Pump, not after: an event pushed while Pump runs sets it again, and the check
    // below then loops instead of sleeping past it.
    wake_ = false;
    // The notify callback locks mu_, so holding it here would make producers wait for the flush.
    lk.unlock();
    composer_.Pump(clock_->Now());
    composer_.OnTime(clock_->Now());
    auto deadline = composer_.Deadline();
    lk.lock();
    if (wake_ || stop_) continue;
    if (deadline) {
      // A deadline already passed gives a negative wait, which returns at once and lets OnTime
      // write.
      cv_.wait_for(lk, *deadline - clock_->Now(), [this] { return wake_ || stop_; });
    } else {
      cv_.wait(lk, [this] { return wake_ || stop_; });
    }
  }
}

std::string EncodeBatch(const std::vector<Message>& batch) {
  // The engine's writer: a log line or name with bytes that are not UTF-8 must not make the
  // application refuse the whole batch.
  orvane::jsonw::Writer w;
  w.BeginObject().Key("method").String("message").Key("arguments").BeginArray();
  for (const auto& m : batch) {
    w.BeginObject().Key("type").String(m.type).Key("data").Value(m.DataValue()).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace velora::core
