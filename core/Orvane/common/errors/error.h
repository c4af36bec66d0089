// The engine's error value and result type.
//
// Error is an immutable shared value: a fixed English text, the errors it wraps (a Go-style %w
// chain, or several for a joined error), an optional std::error_code, and identity. Sentinels are
// Errors made once and compared by identity with Is(), which walks the whole chain. A default
// Error is "no error" (nil). Ordinary failures travel as Result<T>; exceptions are reserved for
// programming faults.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "common/gofmt/gofmt.h"

namespace orvane {

class Error {
 public:
  // Kinds that callers test for without knowing the concrete error (Go's net.Error Timeout()).
  enum Flag : unsigned { kNone = 0, kTimeout = 1, kTemporary = 2 };

  Error() = default;

  // New makes a fresh error (and so a fresh identity) with a fixed text.
  static Error New(std::string text, unsigned flags = kNone);
  // FromCode makes an error from an operating-system code; the text is the code's message unless
  // one is given.
  static Error FromCode(std::error_code code, std::string text = {});
  // Wrap makes an error with text that wraps cause (like fmt.Errorf("...: %w", cause)).
  static Error Wrap(std::string text, Error cause);
  // Join combines errors, dropping nil ones; nil when none is left. Its text is the texts joined
  // by newlines.
  static Error Join(std::vector<Error> errs);

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }

  // The error's text (Go's Error()); empty for nil.
  const std::string& Text() const;
  std::string String() const { return Text(); }
  const std::vector<Error>& Unwrap() const;
  // The first error code found along the chain, or an empty code.
  std::error_code Code() const;
  // Whether this error or any it wraps carries the flag.
  bool Has(Flag f) const;
  bool Timeout() const { return Has(kTimeout); }

  // Identity: two errors are equal only when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> wrapped;
    std::error_code code;
    unsigned flags = kNone;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;

  friend Error MakeError(std::string, std::vector<Error>, std::error_code, unsigned);
};

// Is reports whether target is err or is anywhere in err's chain (depth first, like errors.Is).
bool Is(const Error& err, const Error& target);
// IsCode reports whether the chain holds the given error code.
bool IsCode(const Error& err, std::error_code code);

// Errorf formats with Go verbs; every %w argument that is an Error is wrapped by the result.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args);

Error MakeError(std::string text, std::vector<Error> wrapped, std::error_code code = {},
                unsigned flags = Error::kNone);

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// Fail turns an error into the failing side of any Result.
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error::New(std::move(text)));
}

// Ok is the successful Status.
inline Status Ok() { return {}; }

namespace detail {
template <class T>
void CollectWrapped(std::vector<Error>& out, const std::vector<size_t>& idx, size_t i, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    for (size_t k : idx) {
      if (k == i && v) out.push_back(v);
    }
  }
}
}  // namespace detail

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = gofmt::Sprintf(format, args...);
  std::vector<Error> wrapped;
  if constexpr (sizeof...(Args) > 0) {
    auto idx = gofmt::WrapIndices(format);
    if (!idx.empty()) {
      size_t i = 0;
      (detail::CollectWrapped(wrapped, idx, i++, args), ...);
    }
  }
  return MakeError(std::move(text), std::move(wrapped));
}

}  // namespace orvane
