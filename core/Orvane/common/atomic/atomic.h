// Small atomic holders for flags, counters and replaceable values shared by several tasks. Every
// operation is sequentially consistent and lock-free in the callers' sense: readers never wait.
//
// TypedValue publishes an immutable copy per store; readers copy the value out of the copy they
// loaded, and a replaced copy is released when its last reader drops it (shared ownership). The
// pointer itself is swapped under a lock held only for a reference-count change: libstdc++ 12's
// std::atomic<std::shared_ptr> is reported as racy by ThreadSanitizer, so it is not used.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json.hpp>

#include "common/errors/error.h"

namespace orvane::atomic {

class Bool {
 public:
  explicit Bool(bool v = false) : v_(v ? 1 : 0) {}
  bool Load() const { return v_.load() != 0; }
  void Store(bool v) { v_.exchange(v ? 1 : 0); }
  bool Swap(bool v) { return v_.exchange(v ? 1 : 0) != 0; }
  bool CompareAndSwap(bool old_v, bool new_v) {
    uint32_t o = old_v ? 1 : 0;
    return v_.compare_exchange_strong(o, new_v ? 1 : 0);
  }
  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  // Decodes a JSON boolean and stores it; on failure the value is unchanged.
  Status UnmarshalJSON(std::string_view text);

 private:
  std::atomic<uint32_t> v_;
};

class Int64 {
 public:
  explicit Int64(int64_t v = 0) : v_(v) {}
  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.exchange(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int64_t o, int64_t n) { return v_.compare_exchange_strong(o, n); }
  // Returns the new value.
  int64_t Add(int64_t d) { return v_.fetch_add(d) + d; }
  // Return the value before the operation.
  int64_t And(int64_t mask) { return v_.fetch_and(mask); }
  int64_t Or(int64_t mask) { return v_.fetch_or(mask); }
  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  Status UnmarshalJSON(std::string_view text);

 private:
  std::atomic<int64_t> v_;
};

template <class E>
  requires(std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, int32_t>)
class Int32Enum {
 public:
  explicit Int32Enum(E v = E{}) : v_(static_cast<int32_t>(v)) {}
  E Load() const { return static_cast<E>(v_.load()); }
  void Store(E v) { v_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> v_;
};

template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) { Store(std::move(v)); }

  T Load() const {
    auto p = Get();
    return p ? *p : T{};
  }
  std::pair<T, bool> LoadOk() const {
    auto p = Get();
    return p ? std::pair<T, bool>{*p, true} : std::pair<T, bool>{T{}, false};
  }
  void Store(T v) { Exchange(std::make_shared<const T>(std::move(v))); }
  T Swap(T v) {
    auto old = Exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // True when the held value (the zero value when unset) equals old and a copy of n is now held.
  bool CompareAndSwap(const T& old, T n) {
    auto fresh = std::make_shared<const T>(std::move(n));
    for (;;) {
      auto cur = Get();
      // Compare outside the lock (T's equality may be slow), then swap only if unchanged.
      const T& held = cur ? *cur : Zero();
      if (!(held == old)) return false;
      std::lock_guard lk(mu_);
      if (v_ == cur) {
        v_ = fresh;
        return true;
      }
    }
  }

  // JSON through Boost.JSON's conversions of T (the zero value when unset).
  std::string MarshalJSON() const { return boost::json::serialize(boost::json::value_from(Load())); }
  // Decodes into a fresh T and publishes it; on failure the held value is unchanged.
  Status UnmarshalJSON(std::string_view text) {
    boost::system::error_code ec;
    auto jv = boost::json::parse(text, ec);
    if (ec) return Fail(Error::FromCode(ec));
    auto r = boost::json::try_value_to<T>(jv);
    if (!r) return Fail(Error::FromCode(r.error()));
    Store(std::move(*r));
    return Ok();
  }

 private:
  static const T& Zero() {
    static const T z{};
    return z;
  }
  std::shared_ptr<const T> Get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> p) {
    std::lock_guard lk(mu_);
    std::swap(v_, p);
    return p;  // released by the caller, outside the lock
  }
  mutable std::mutex mu_;
  std::shared_ptr<const T> v_;
};

}  // namespace orvane::atomic
