// The refusal of a part built without one of the engine's parts it needs: the wiring mistake is
// reported where it was made, by name, instead of a quiet default far from it.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// Throws std::invalid_argument("<owner>: no <part> given") for the first part whose flag is false.
inline void RequireParts(std::string_view owner,
                         std::initializer_list<std::pair<bool, const char*>> parts) {
  for (const auto& [given, name] : parts) {
    if (!given) {
      throw std::invalid_argument(std::string(owner) + ": no " + name + " given");
    }
  }
}

}  // namespace orvane
