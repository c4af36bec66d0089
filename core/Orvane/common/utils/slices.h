// List helpers.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::utils {

// The elements for which keep returns true, in order.
template <class T, class F>
std::vector<T> Filter(const std::vector<T>& list, F&& keep) {
  std::vector<T> out;
  for (const auto& e : list) {
    if (keep(e)) out.push_back(e);
  }
  return out;
}

// convert applied to each element, same order and length.
template <class T, class F, class U = std::decay_t<std::invoke_result_t<F&, const T&>>>
std::vector<U> Map(const std::vector<T>& list, F&& convert) {
  std::vector<U> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(convert(e));
  return out;
}

// Returns value; a false ok is a programming error on fixed start-up data and stops the program.
template <class T>
T MustOK(T value, bool ok) {
  if (!ok) std::abort();
  return value;
}

}  // namespace orvane::utils
