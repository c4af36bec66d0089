// Go-style formatting for the engine's fixed texts.
//
// Many engine texts are fixed byte for byte (error messages, log lines), and they were written with
// Go's verbs. Sprintf reads such a format at run time: %v %s %d %q %x %X %f %g %t %c %w %T-free,
// with flags "-+# 0", width and precision, and %% for a percent sign. Arguments are converted to a
// small tagged value first, so any type with a Text() or String() member, strings, integers,
// floats, booleans and durations can be passed.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::gofmt {

using Duration = std::chrono::nanoseconds;

// FormatDuration renders a span as Go does: "0s", "1.5s", "1m30s", "100ms", "1h0m0s", "-2µs".
std::string FormatDuration(Duration d);

// DecodeRune reads the UTF-8 sequence at s[i]: the code point and its length, or (-1, 1) when the
// byte there starts no valid sequence (overlong forms, surrogates and values above U+10FFFF are
// invalid, as in Go's decoder).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Quote renders a text as a Go double-quoted literal (strconv.Quote).
std::string Quote(std::string_view s);

class Arg {
 public:
  enum class Kind { kNil, kString, kInt, kUint, kDouble, kBool, kDuration, kBytes };

  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), str_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Arg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  Arg(bool b) : kind_(Kind::kBool), b_(b) {}
  Arg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kDouble), d_(v) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  Arg(std::span<const uint8_t> bytes)
      : kind_(Kind::kBytes), str_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  // Anything with Text() (errors) or String() (addresses, kinds) formats as that text.
  template <class T>
    requires requires(const T& t) {
      { t.Text() } -> std::convertible_to<std::string_view>;
    }
  Arg(const T& v) : kind_(Kind::kString), str_(v.Text()) {
    if constexpr (requires { static_cast<bool>(v); }) {
      if (!static_cast<bool>(v)) kind_ = Kind::kNil;
    }
  }
  template <class T>
    requires(requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    } && !requires(const T& t) { t.Text(); })
  Arg(const T& v) : kind_(Kind::kString), str_(v.String()) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }

 private:
  Kind kind_ = Kind::kNil;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
};

// Format renders format with args the way Go's fmt.Sprintf does for the supported verbs. Missing
// arguments render as "%!v(MISSING)", extra ones as "%!(EXTRA ...)", like Go.
std::string Format(std::string_view format, std::span<const Arg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const Arg list[] = {Arg(args)..., Arg()};
  return Format(format, std::span<const Arg>(list, sizeof...(Args)));
}

// WrapIndices lists the argument indices that the format's %w verbs consume.
std::vector<size_t> WrapIndices(std::string_view format);

}  // namespace orvane::gofmt
