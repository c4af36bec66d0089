/*
 * Accepts a method exactly when PickCipher can build its cipher from the password; the built
 * cipher is then dropped.
 */
#include "transport/shadowsocks/core/method_checker.h"

#include "transport/shadowsocks/core/cipher.h"

namespace orvane::transport::shadowsocks::core {

bool RegistryMethodChecker::Accepts(std::string_view method, std::string_view password) const {
  return static_cast<bool>(PickCipher(method, {}, password));
}

}  // namespace orvane::transport::shadowsocks::core
