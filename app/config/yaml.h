// The YAML writer of the final engine configuration: block style with two-space indentation,
// every single-line text double-quoted, multi-line texts as literal blocks, "[]" and "{}" for
// empty containers. The same value always gives the same text, and the engine's YAML reader reads
// it back to the same value.
#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace velora::manager {

class Yaml {
 public:
  // The value's maps are written in their own order.
  static std::string encode(const boost::json::value& value);
};

}  // namespace velora::manager
