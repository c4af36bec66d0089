#include "listener/auth/auth.h"

namespace orvane::listener::auth {

const AuthStorePtr& NilAuthStore() {
  static const AuthStorePtr s = std::make_shared<NilStore>();
  return s;
}

}  // namespace orvane::listener::auth
