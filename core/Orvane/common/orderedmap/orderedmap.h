// A map that remembers the order in which keys were first inserted, lets callers reorder entries,
// and reads and writes itself as a JSON object or a YAML mapping in that order. The DNS policies
// of the configuration keep their order with it.
//
// No lock: a map shared between threads needs the caller's own. A Pair handed out stays valid
// while it is in the map.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace orvane::orderedmap {

// KeyNotFoundError: "missing key: <key>".
template <class K>
Error KeyNotFoundError(const K& key) {
  return Errorf("missing key: %v", key);
}

template <class K, class V>
class OrderedMap {
 public:
  class Pair {
   public:
    K Key;
    V Value;
    Pair* Next() const { return next_; }
    Pair* Prev() const { return prev_; }

   private:
    friend class OrderedMap;
    Pair(K k, V v) : Key(std::move(k)), Value(std::move(v)) {}
    Pair* prev_ = nullptr;
    Pair* next_ = nullptr;
  };

  // A default map has no list yet (it writes itself as JSON null); the first change makes one.
  OrderedMap() = default;
  explicit OrderedMap(size_t capacity) { Initialize(capacity); }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;
  OrderedMap(const OrderedMap& other) { *this = other; }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this == &other) return *this;
    pairs_.clear();
    front_ = back_ = nullptr;
    initialized_ = other.initialized_;
    for (Pair* p = other.front_; p; p = p->next_) Set(p->Key, p->Value);
    return *this;
  }

  void Initialize(size_t capacity = 0) {
    if (initialized_) return;
    pairs_.reserve(capacity);
    initialized_ = true;
  }
  bool Initialized() const { return initialized_; }

  // Get returns the value and whether the key is present.
  std::pair<V, bool> Get(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    return {it->second->Value, true};
  }
  std::pair<V, bool> Load(const K& key) const { return Get(key); }
  std::optional<V> Value(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::nullopt;
    return it->second->Value;
  }
  Pair* GetPair(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : it->second.get();
  }

  // Set adds a key at the back or replaces a present key's value in place; it returns the
  // previous value and whether there was one.
  std::pair<V, bool> Set(K key, V value) {
    Initialize();
    auto it = pairs_.find(key);
    if (it != pairs_.end()) {
      V old = std::exchange(it->second->Value, std::move(value));
      return {std::move(old), true};
    }
    auto pair = std::unique_ptr<Pair>(new Pair(key, std::move(value)));
    LinkBack(pair.get());
    pairs_.emplace(std::move(key), std::move(pair));
    return {V{}, false};
  }
  std::pair<V, bool> Store(K key, V value) { return Set(std::move(key), std::move(value)); }
  void AddPairs(std::vector<std::pair<K, V>> pairs) {
    for (auto& [k, v] : pairs) Set(std::move(k), std::move(v));
  }

  std::pair<V, bool> Delete(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    Unlink(it->second.get());
    V old = std::move(it->second->Value);
    pairs_.erase(it);
    return {std::move(old), true};
  }

  size_t Len() const { return pairs_.size(); }
  Pair* Oldest() const { return front_; }
  Pair* Newest() const { return back_; }

  Result<V> GetAndMoveToFront(const K& key) {
    Pair* p = GetPair(key);
    if (!p) return Fail(KeyNotFoundError(key));
    MoveFront(p);
    return p->Value;
  }
  Result<V> GetAndMoveToBack(const K& key) {
    Pair* p = GetPair(key);
    if (!p) return Fail(KeyNotFoundError(key));
    MoveBack(p);
    return p->Value;
  }
  Status MoveToFront(const K& key) {
    Pair* p = GetPair(key);
    if (!p) return Fail(KeyNotFoundError(key));
    MoveFront(p);
    return Ok();
  }
  Status MoveToBack(const K& key) {
    Pair* p = GetPair(key);
    if (!p) return Fail(KeyNotFoundError(key));
    MoveBack(p);
    return Ok();
  }
  // MoveBefore and MoveAfter look the key up first and the mark second, and report the first
  // that is missing without moving anything.
  Status MoveBefore(const K& key, const K& mark) {
    Pair *p, *m;
    if (auto st = GetElements(key, mark, &p, &m); !st) return st;
    if (p == m || m->prev_ == p) return Ok();
    Unlink(p);
    LinkBefore(p, m);
    return Ok();
  }
  Status MoveAfter(const K& key, const K& mark) {
    Pair *p, *m;
    if (auto st = GetElements(key, mark, &p, &m); !st) return st;
    if (p == m || m->next_ == p) return Ok();
    Unlink(p);
    LinkAfter(p, m);
    return Ok();
  }

 private:
  Status GetElements(const K& key, const K& mark, Pair** p, Pair** m) const {
    *p = GetPair(key);
    if (!*p) return Fail(KeyNotFoundError(key));
    *m = GetPair(mark);
    if (!*m) return Fail(KeyNotFoundError(mark));
    return Ok();
  }
  void MoveFront(Pair* p) {
    if (front_ == p) return;
    Unlink(p);
    LinkBefore(p, front_);
  }
  void MoveBack(Pair* p) {
    if (back_ == p) return;
    Unlink(p);
    LinkBack(p);
  }
  void LinkBack(Pair* p) {
    p->prev_ = back_;
    p->next_ = nullptr;
    if (back_) back_->next_ = p;
    back_ = p;
    if (!front_) front_ = p;
  }
  void LinkBefore(Pair* p, Pair* at) {
    if (!at) return LinkBack(p);
    p->next_ = at;
    p->prev_ = at->prev_;
    if (at->prev_)
      at->prev_->next_ = p;
    else
      front_ = p;
    at->prev_ = p;
  }
  void LinkAfter(Pair* p, Pair* at) {
    p->prev_ = at;
    p->next_ = at->next_;
    if (at->next_)
      at->next_->prev_ = p;
    else
      back_ = p;
    at->next_ = p;
  }
  void Unlink(Pair* p) {
    if (p->prev_)
      p->prev_->next_ = p->next_;
    else
      front_ = p->next_;
    if (p->next_)
      p->next_->prev_ = p->prev_;
    else
      back_ = p->prev_;
    p->prev_ = p->next_ = nullptr;
  }

  std::unordered_map<K, std::unique_ptr<Pair>> pairs_;
  Pair* front_ = nullptr;
  Pair* back_ = nullptr;
  bool initialized_ = false;
};

// The engine's instance: text keys, values of any type.
using Map = OrderedMap<std::string, boost::json::value>;

// UnmarshalJSON reads a JSON object into the map, merging: present keys keep their place.
Status UnmarshalJSON(Map& m, std::string_view data);
// MarshalJSON writes null for a map without a list, else the object in order; like a Go stream
// encoder it ends the key and every value with a line feed: {"a"\n:1\n,"b"\n:2\n}.
std::string MarshalJSON(const Map& m);
// UnmarshalYAML reads a mapping node (a value from the YAML bridge) into the map; other nodes fail
// with "pipeline must contain YAML mapping, has %v" and the YAML node kind (sequence 2, scalar 8).
Status UnmarshalYAML(Map& m, const boost::json::value& node);
// MarshalYAML gives the mapping node, in order, for the YAML writer.
boost::json::value MarshalYAML(const Map& m);

}  // namespace orvane::orderedmap
