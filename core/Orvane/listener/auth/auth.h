// The authenticator stores of the local proxy listeners: a store holding one replaceable
// authenticator, and the store that never has one (authentication off).
#pragma once

#include <atomic>
#include <memory>

#include "component/auth/auth.h"

namespace orvane::listener::auth {

using component::auth::AuthenticatorPtr;
using component::auth::AuthStore;
using AuthStorePtr = std::shared_ptr<AuthStore>;

// Holds one authenticator (none at first); replacing it is one atomic step, so a reader sees the
// old or the new one, never a mixture.
class Store final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return a_.load(); }
  void SetAuthenticator(AuthenticatorPtr a) override { a_.store(std::move(a)); }

 private:
  std::atomic<AuthenticatorPtr> a_;
};

// Always answers none and ignores SetAuthenticator. Stateless, so one instance serves all.
class NilStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

inline AuthStorePtr NewStore() { return std::make_shared<Store>(); }
const AuthStorePtr& NilAuthStore();

}  // namespace orvane::listener::auth
