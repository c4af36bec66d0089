// The one tolerant reader of stored settings members: a member that cannot be read is replaced by
// its built-in default, with one warning in the application log, and costs nothing else.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "app/common/common.h"
#include "common/errors/error.h"

namespace velora::models {

template <class T, class Read, class Fallback>
T decodeOrRestoreDefault(std::string_view name, Read&& read, Fallback&& fallback) {
  orvane::Error err;
  try {
    orvane::Result<T> r = read();
    if (r) return std::move(*r);
    err = r.error();
  } catch (const std::exception& e) {
    err = orvane::Error::New(e.what());
  }
  common::log("Discarded damaged " + std::string(name) +
                  " and restored defaults: " + common::compactError(err),
              common::LogLevel::warning);
  return fallback();
}

}  // namespace velora::models
