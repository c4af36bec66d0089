// The application's state container. A container declared here is made when it is first read,
// recomputed when something it watched changes, and tells its listeners only of a value that
// differs from the previous one. Unless it is kept alive it is disposed as soon as nothing
// listens to it or watches it any more, and a later read builds it afresh. A family makes one
// container per argument; equal arguments share one container.
//
// One change is settled in one pass: everything that depends on it is marked first, then rebuilt
// from the least deep container outwards, each at most once, and a container always reads fresh
// values of what it watches. So a container that reads the same input along two paths sees one
// consistent state and its listeners are told at most once per change.
//
// Everything runs on the thread that made the container (the application's event loop); reading
// or writing from another thread is refused, since nothing here takes a lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velora::providers {

enum class Lifetime { autoDispose, keepAlive };

class Container;
class Ref;

// One listener of a container. Closing it, or dropping the handle, removes the listener; an
// auto-disposed container whose last listener goes is disposed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> close) : close_(std::move(close)) {}
  Subscription(Subscription&& o) noexcept : close_(std::exchange(o.close_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      close();
      close_ = std::exchange(o.close_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { close(); }
  void close() {
    if (auto c = std::exchange(close_, nullptr)) c();
  }
  bool active() const { return static_cast<bool>(close_); }

 private:
  std::function<void()> close_;
};

// The text of a family's argument in a member's name.
inline std::string argumentText(const std::string& s) { return s; }
inline std::string argumentText(std::monostate) { return {}; }
template <std::integral I>
std::string argumentText(I i) {
  return std::to_string(i);
}
template <class E>
requires std::is_enum_v<E> std::string argumentText(E e) {
  return std::to_string(static_cast<long long>(e));
}
template <class A>
std::string argumentText(const std::optional<A>& a) {
  return a ? argumentText(*a) : std::string("null");
}
template <class A, class B>
std::string argumentText(const std::pair<A, B>& p) {
  return argumentText(p.first) + ", " + argumentText(p.second);
}

template <class T, class Arg>
class Family;

// One member of a family: the family and the argument. A plain provider is a family whose
// argument is std::monostate and is its own key.
template <class T, class Arg>
struct Key {
  const Family<T, Arg>* family = nullptr;
  Arg arg{};
};

// The declaration of a family of containers: its name, how a member is built from its argument,
// its lifetime and whether its state may be written from outside (a state container) or only
// computed (a derived container).
template <class T, class Arg>
class Family {
 public:
  using Build = std::function<T(Ref&, const Arg&)>;
  using Describe = std::function<std::string(const Arg&)>;

  Family(std::string name, Build build, Lifetime lifetime = Lifetime::autoDispose,
         bool writable = false, Describe describe = nullptr)
      : name_(std::move(name)),
        build_(std::move(build)),
        lifetime_(lifetime),
        writable_(writable),
        describe_(std::move(describe)) {}
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  Key<T, Arg> operator()(Arg arg) const { return Key<T, Arg>{this, std::move(arg)}; }
  const std::string& name() const { return name_; }
  Lifetime lifetime() const { return lifetime_; }
  bool writable() const { return writable_; }
  // The member's text form: the family's name followed by its argument in parentheses.
  std::string memberName(const Arg& arg) const {
    if constexpr (std::is_same_v<Arg, std::monostate>) {
      return name_;
    } else if constexpr (requires { argumentText(arg); }) {
      return name_ + (describe_ ? describe_(arg) : "(" + argumentText(arg) + ")");
    } else {
      return name_ + (describe_ ? describe_(arg) : std::string("(...)"));
    }
  }
  T build(Ref& ref, const Arg& arg) const { return build_(ref, arg); }

 private:
  std::string name_;
  Build build_;
  Lifetime lifetime_;
  bool writable_;
  Describe describe_;
};

// A single container: a family without argument that is its own key.
template <class T>
class Provider : public Family<T, std::monostate>, public Key<T, std::monostate> {
 public:
  using Build = std::function<T(Ref&)>;
  Provider(std::string name, Build build, Lifetime lifetime = Lifetime::autoDispose,
           bool writable = false)
      : Family<T, std::monostate>(
            std::move(name), [b = std::move(build)](Ref& r, std::monostate) { return b(r); },
            lifetime, writable),
        Key<T, std::monostate>{this, {}} {}
};

// A state container written from outside; its build gives the start value.
template <class T>
struct StateProvider : Provider<T> {
  StateProvider(std::string name, typename Provider<T>::Build initial,
                Lifetime lifetime = Lifetime::autoDispose)
      : Provider<T>(std::move(name), std::move(initial), lifetime, true) {}
};
template <class T, class Arg>
struct StateFamily : Family<T, Arg> {
  StateFamily(std::string name, typename Family<T, Arg>::Build initial,
              Lifetime lifetime = Lifetime::autoDispose,
              typename Family<T, Arg>::Describe describe = nullptr)
      : Family<T, Arg>(std::move(name), std::move(initial), lifetime, true, std::move(describe)) {}
};

// A value holder outside the container (the kept-alive State and Derived containers) that a
// container may watch.
template <class S>
concept WatchableSource = requires(S& s) {
  s.get();
  {
    s.watch([](const auto&) {})
    } -> std::same_as<int>;
  s.unwatch(0);
};

namespace detail {

struct Node {
  virtual ~Node() = default;
  std::set<Node*> dependents;  // containers whose last build watched this one
  int depth = 0;               // 0 for an outside source, else 1 + the deepest input
  bool dirty = false;
  int queuedAt = -1;  // the depth it was queued for a rebuild with; -1: not queued
  // Rebuilds when marked, telling dependents and listeners when the value changed.
  virtual void refresh() {}
  virtual bool inUse() const { return !dependents.empty(); }
  virtual bool disposable() const { return !inUse(); }
  virtual void dispose() = 0;  // unlinks and destroys the node
};

}  // namespace detail

class Container {
 public:
  Container() : owner_(std::this_thread::get_id()) {}
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The current value. A container made only for this read, with nobody listening, is disposed
  // again before the read returns.
  template <class T, class Arg>
  T read(const Key<T, Arg>& key) {
    checkThread();
    std::optional<T> out;
    batch([&] { out = fresh(element(key)); });
    return std::move(*out);
  }

  // Calls fn with every new value until the subscription is closed (with the current one first
  // when fireImmediately).
  template <class T, class Arg>
  Subscription listen(const Key<T, Arg>& key,
                      std::type_identity_t<std::function<void(const T&)>> fn,
                      bool fireImmediately = false) {
    checkThread();
    Subscription sub;
    batch([&] {
      auto& e = element(key);
      const int id = e.nextListener++;
      e.listeners.emplace(id, fn);
      std::weak_ptr<bool> alive = alive_;
      sub = Subscription([this, alive, node = &e, id] {
        if (alive.expired()) return;
        batch([&] {
          node->listeners.erase(id);
          released(node);
        });
      });
      if (fireImmediately) fn(fresh(e));
    });
    return sub;
  }

  // Writes a state container: its listeners and dependents are told only when the value differs.
  // A write to an auto-disposed container that nobody listens to is dropped with it.
  template <class T, class Arg>
  void set(const Key<T, Arg>& key, std::type_identity_t<T> value) {
    checkThread();
    if (!key.family->writable()) throw std::logic_error(key.family->name() + " is not writable");
    batch([&] {
      auto& e = element(key);
      fresh(e);
      e.assign(std::move(value));
    });
  }
  template <class T, class Arg>
  void update(const Key<T, Arg>& key, const std::type_identity_t<std::function<T(const T&)>>& fn) {
    checkThread();
    if (!key.family->writable()) throw std::logic_error(key.family->name() + " is not writable");
    batch([&] {
      auto& e = element(key);
      e.assign(fn(fresh(e)));
    });
  }

  // Whether the member exists now (made and not disposed).
  template <class T, class Arg>
  bool exists(const Key<T, Arg>& key) const {
    auto it = slots_.find(key.family);
    if (it == slots_.end()) return false;
    const auto& members = static_cast<const Slot<T, Arg>&>(*it->second).members;
    return members.count(key.arg) != 0;
  }

 private:
  friend class Ref;

  template <class T>
  struct Element;
  struct SlotBase {
    virtual ~SlotBase() = default;
    virtual std::vector<detail::Node*> nodes() = 0;
  };
  template <class T, class Arg>
  struct Slot : SlotBase {
    std::map<Arg, std::unique_ptr<Element<T>>> members;
    std::vector<detail::Node*> nodes() override {
      std::vector<detail::Node*> out;
      for (auto& [a, e] : members) out.push_back(e.get());
      return out;
    }
  };

  // A kept-alive value outside the container, watched once for every container that reads it.
  template <class S>
  struct Source : detail::Node {
    Container* c = nullptr;
    S* source = nullptr;
    int watchId = 0;
    void dispose() override {
      c->forget(this);
      source->unwatch(watchId);
      c->sources_.erase(source);  // destroys this
    }
  };

  template <class T>
  struct Element : detail::Node {
    Container* c = nullptr;
    std::string name;
    Lifetime lifetime = Lifetime::autoDispose;
    std::function<T(Ref&)> build;
    std::optional<T> value;
    std::map<int, std::function<void(const T&)>> listeners;
    int nextListener = 1;
    std::vector<detail::Node*> inputs;
    std::vector<std::function<void()>> disposers;
    bool building = false;
    std::function<void()> erase;  // removes this element from its slot

    bool inUse() const override { return !dependents.empty() || !listeners.empty(); }
    bool disposable() const override { return lifetime == Lifetime::autoDispose && !inUse(); }

    void refresh() override {
      if (!dirty) return;
      dirty = false;
      T next = c->runBuild(*this);
      assign(std::move(next));
    }
    void assign(T next) {
      if (value && *value == next) return;
      value = std::move(next);
      for (auto* d : dependents) c->markDirty(d);
      // A listener may close itself or others while being told.
      std::vector<int> ids;
      for (const auto& [id, fn] : listeners) ids.push_back(id);
      for (int id : ids) {
        if (auto it = listeners.find(id); it != listeners.end()) {
          auto fn = it->second;  // the listener may close itself while running
          fn(*value);
        }
      }
    }
    void runDisposers() {
      auto ds = std::exchange(disposers, {});
      for (auto& d : ds) d();
    }
    void dispose() override {
      c->unlink(*this, {});
      c->forget(this);
      runDisposers();
      auto e = erase;
      e();  // destroys this
    }
  };

  void checkThread() const {
    if (std::this_thread::get_id() != owner_)
      throw std::logic_error("the state container is used off its event loop");
  }

  template <class T, class Arg>
  Element<T>& element(const Key<T, Arg>& key) {
    auto& slot = slots_[key.family];
    if (!slot) slot = std::make_unique<Slot<T, Arg>>();
    auto& members = static_cast<Slot<T, Arg>&>(*slot).members;
    if (auto it = members.find(key.arg); it != members.end()) return *it->second;
    auto owned = std::make_unique<Element<T>>();
    auto& e = *owned;
    e.c = this;
    e.name = key.family->memberName(key.arg);
    e.lifetime = key.family->lifetime();
    e.build = [family = key.family, arg = key.arg](Ref& r) { return family->build(r, arg); };
    e.erase = [this, family = key.family, arg = key.arg] {
      auto s = slots_.find(family);
      if (s == slots_.end()) return;
      static_cast<Slot<T, Arg>&>(*s->second).members.erase(arg);
    };
    members.emplace(key.arg, std::move(owned));
    try {
      e.value = runBuild(e);
    } catch (...) {
      unlink(e, {});
      forget(&e);
      members.erase(key.arg);
      throw;
    }
    unused_.insert(&e);  // nobody holds it yet; checked when the outermost operation ends
    return e;
  }

  template <class T>
  const T& fresh(Element<T>& e) {
    if (e.building) throw std::logic_error("state container " + e.name + " reads itself");
    if (e.dirty) e.refresh();
    return *e.value;
  }

  template <class T>
  T runBuild(Element<T>& e);

  template <WatchableSource S>
  detail::Node& source(S& s) {
    auto& slot = sources_[&s];
    if (!slot) {
      auto owned = std::make_unique<Source<S>>();
      owned->c = this;
      owned->source = &s;
      auto* node = owned.get();
      owned->watchId = s.watch([this, node](const auto&) {
        batch([&] {
          for (auto* d : node->dependents) markDirty(d);
        });
      });
      slot = std::move(owned);
    }
    return *slot;
  }

  // Replaces an element's inputs: new links first, so an input kept across a rebuild is never
  // disposed in between.
  template <class T>
  void unlink(Element<T>& e, std::vector<detail::Node*> next) {
    for (auto* n : next) n->dependents.insert(&e);
    auto old = std::exchange(e.inputs, next);
    std::set<detail::Node*> kept(next.begin(), next.end());
    for (auto* n : old) {
      if (kept.count(n)) continue;
      n->dependents.erase(&e);
      released(n);
    }
    int depth = 0;
    for (auto* n : next) depth = std::max(depth, n->depth + 1);
    e.depth = std::max(depth, 1);
  }

  void markDirty(detail::Node* n) {
    if (n->dirty) return;
    n->dirty = true;
    if (n->queuedAt < 0) {
      // A node pulled fresh while queued keeps its place; the order only saves work.
      n->queuedAt = n->depth;
      pending_.emplace(n->queuedAt, n);
    }
    for (auto* d : n->dependents) markDirty(d);
  }
  // A node about to be destroyed leaves the queues.
  void forget(detail::Node* n) {
    if (n->queuedAt >= 0) pending_.erase({n->queuedAt, n});
    n->queuedAt = -1;
    unused_.erase(n);
  }
  void released(detail::Node* n) {
    if (!n->inUse()) unused_.insert(n);
  }

  template <class F>
  void batch(F&& f) {
    ++batch_;
    try {
      f();
    } catch (...) {
      endBatch();
      throw;
    }
    endBatch();
  }
  void endBatch();

  std::thread::id owner_;
  std::map<const void*, std::unique_ptr<SlotBase>> slots_;
  std::map<const void*, std::unique_ptr<detail::Node>> sources_;
  std::set<std::pair<int, detail::Node*>> pending_;  // least deep first
  std::set<detail::Node*> unused_;
  int batch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What a build sees: watching makes the container depend on the input (rebuilt when it
// changes, kept alive while it is watched); reading does not.
class Ref {
 public:
  template <class T, class Arg>
  const T& watch(const Key<T, Arg>& key) {
    auto& e = c_.element(key);
    add(&e);
    return c_.fresh(e);
  }
  template <WatchableSource S>
  decltype(auto) watch(S& s) {
    add(&c_.source(s));
    return s.get();
  }
  template <class T, class Arg>
  T read(const Key<T, Arg>& key) {
    return c_.fresh(c_.element(key));
  }
  // Runs when the container is rebuilt or disposed.
  void onDispose(std::function<void()> fn) { disposers_.push_back(std::move(fn)); }

 private:
  friend class Container;
  explicit Ref(Container& c) : c_(c) {}
  void add(detail::Node* n) {
    for (auto* i : inputs_)
      if (i == n) return;
    inputs_.push_back(n);
  }
  Container& c_;
  std::vector<detail::Node*> inputs_;
  std::vector<std::function<void()>> disposers_;
};

template <class T>
T Container::runBuild(Element<T>& e) {
  e.runDisposers();
  Ref ref(*this);
  e.building = true;
  try {
    T next = e.build(ref);
    e.building = false;
    unlink(e, std::move(ref.inputs_));
    e.disposers = std::move(ref.disposers_);
    return next;
  } catch (...) {
    e.building = false;
    // The inputs it met before failing are linked, so they are released properly later.
    unlink(e, std::move(ref.inputs_));
    for (auto& d : ref.disposers_) d();
    throw;
  }
}

inline void Container::endBatch() {
  if (batch_ > 1) {
    --batch_;
    return;
  }
  // Still inside the batch while settling, so that nested writes only queue.
  while (!pending_.empty() || !unused_.empty()) {
    if (!pending_.empty()) {
      detail::Node* n = pending_.begin()->second;
      pending_.erase(pending_.begin());
      n->queuedAt = -1;
      try {
        n->refresh();
      } catch (...) {
        batch_ = 0;
        throw;
      }
      continue;
    }
    detail::Node* n = *unused_.begin();
    unused_.erase(unused_.begin());
    if (!n->disposable()) continue;
    n->dispose();
  }
  batch_ = 0;
}

inline Container::~Container() {
  *alive_ = false;
  alive_.reset();
  // Dependents before what they read: the deepest first.
  for (;;) {
    detail::Node* deepest = nullptr;
    for (auto& [f, slot] : slots_) {
      for (auto* n : slot->nodes()) {
        if (!deepest || n->depth > deepest->depth) deepest = n;
      }
    }
    if (!deepest) break;
    deepest->dependents.clear();
    deepest->dispose();
  }
  for (auto& [s, node] : sources_) node->dependents.clear();
  while (!sources_.empty()) sources_.begin()->second->dispose();
}

}  // namespace velora::providers
