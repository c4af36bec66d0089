// The user list that the local proxy ports check credentials against. An authenticator never
// changes after it is built and may be used from any thread; a new configuration installs a new
// one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::component::auth {

struct AuthUser {
  std::string user;
  std::string pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::vector<std::string> Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Where listeners find the installed authenticator.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};

// Null for an empty list (no authentication required). A repeated user name keeps the last
// password and is listed as often as it was given.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every user name and password; lists no users.
AuthenticatorPtr AlwaysValid();

}  // namespace orvane::component::auth
