// Watches on state containers that end with their owner, so that a module can be built and
// dropped while the containers it follows live on (as in its tests).
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace velora::wiring {

class Follows {
 public:
  Follows() = default;
  ~Follows() {
    for (auto& stop : stops_) stop();
  }
  Follows(const Follows&) = delete;
  Follows& operator=(const Follows&) = delete;

  // Calls fn with each new value of the container.
  template <class Container, class Fn>
  void value(Container& c, Fn fn) {
    const int id = c.watch(std::move(fn));
    stops_.push_back([&c, id] { c.unwatch(id); });
  }
  // Calls fn on each change of any of the containers.
  template <class Fn, class... Containers>
  void any(Fn fn, Containers&... cs) {
    (value(cs, [fn](const auto&) { fn(); }), ...);
  }

 private:
  std::vector<std::function<void()>> stops_;
};

}  // namespace velora::wiring
