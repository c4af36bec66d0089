// The tokens that the helper hands the users it serves (see platform/pipe/helper_token.h).
//
// Issued when the helper starts: a fresh random token per user, each in a file of that user's own
// (mode 0400) inside a folder of root's that nobody else can change, and withdrawn (the folder
// removed) when the helper stops. A request counts as its user's only when it carries that user's
// token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace velora::helper {

class CallerTokens {
 public:
  CallerTokens() = default;
  ~CallerTokens() { withdraw(); }
  CallerTokens(const CallerTokens&) = delete;
  CallerTokens& operator=(const CallerTokens&) = delete;

  // Writes a new token for each of `users` into `folder`, which is made anew (what an earlier run
  // left there goes). The folder's parent is made when missing; it must be a folder of root's that
  // only root can write.
  orvane::Status issue(const std::filesystem::path& folder, const std::vector<uint32_t>& users);
  // Whether `presented` is the token of `uid` (compared in constant time).
  bool matches(uint32_t uid, std::string_view presented) const;
  // Removes the folder with every token. Idempotent.
  void withdraw();

 private:
  std::filesystem::path folder_;
  std::map<uint32_t, std::string> tokens_;
};

}  // namespace velora::helper
