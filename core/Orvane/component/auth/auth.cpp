/*
 * Builds the two kinds of authenticator. One copies the configured list into a map for checks and
 * a vector for listing; the other accepts any credentials. Both are handed out as shared pointers
 * to const.
 */
#include "component/auth/auth.h"

namespace orvane::component::auth {

namespace {

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.user] = u.pass;
      usernames_.push_back(u.user);
    }
  }
  std::vector<std::string> Users() const override { return usernames_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(user);
    return it != storage_.end() && it->second == pass;
  }

 private:
  // The transparent comparator lets Verify search by string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> storage_;
  std::vector<std::string> usernames_;
};

class AlwaysValidAuthenticator final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

AuthenticatorPtr AlwaysValid() {
  // Holds no state, so one instance, made on first use, serves all callers.
  static const AuthenticatorPtr a = std::make_shared<AlwaysValidAuthenticator>();
  return a;
}

}  // namespace orvane::component::auth
