// The converter asks whether a share link's Shadowsocks method is one this engine can run; the
// answer comes from the cipher registry itself, so the two never disagree.
#pragma once

#include "common/convert/convert.h"

namespace orvane::transport::shadowsocks::core {

class RegistryMethodChecker final : public common::convert::ShadowsocksMethodChecker {
 public:
  bool Accepts(std::string_view method, std::string_view password) const override;
};

}  // namespace orvane::transport::shadowsocks::core
