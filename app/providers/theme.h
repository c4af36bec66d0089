// What the theme manager makes at each of its builds and keeps in the global state: the theme of
// the build (its text scale factor) and a text measurer for that scale. The measurer lays text
// out through the toolkit's text engine, handed to it as a function, and keeps its answers in
// bounded caches that die with it, so a new scale never sees sizes of the old one.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace velora::providers {

struct CommonTheme {
  double textScaleFactor = 1.0;
  bool operator==(const CommonTheme&) const = default;
};

struct TextStyle {
  double fontSize = 14;
  double lineHeight = 0;  // a multiple of the font size; 0: the font's own
  int weight = 400;
  auto operator<=>(const TextStyle&) const = default;
};

// The text styles of the application's theme that sizes are taken of.
struct TextStyles {
  TextStyle titleMedium{16, 1.5, 500};
  TextStyle bodyMedium{14, 1.43, 400};
  TextStyle bodySmall{12, 1.33, 400};
  TextStyle labelSmall{11, 1.45, 500};
};

// One text as a control shows it: the text, its style and how many lines it may take.
struct TextControl {
  std::string text;
  TextStyle style;
  std::optional<int> maxLines;
};

struct TextSize {
  double width = 0;
  double height = 0;
  bool operator==(const TextSize&) const = default;
};

struct TextLayoutResult {
  TextSize size;
  bool exceededMaxLines = false;
};

// The toolkit's text engine: lays a text out in a style whose font size is already scaled, within
// a width and a number of lines.
using TextLayout = std::function<TextLayoutResult(const std::string& text, const TextStyle& style,
                                                  std::optional<int> maxLines, double maxWidth)>;

class Measure {
 public:
  static constexpr size_t kCacheLimit = 512;

  // A new measurer with empty caches, bound to a text engine and a linear text scale.
  static std::shared_ptr<const Measure> of(TextLayout layout, double textScaleFactor,
                                           TextStyles styles = {});

  double textScaleFactor() const { return scale_; }
  TextSize computeTextSize(const TextControl& text,
                           double maxWidth = std::numeric_limits<double>::infinity()) const;
  // True when the text, laid out at that width, needs more lines than it may take.
  bool computeTextIsOverflow(const TextControl& text, double maxWidth) const;
  // One-line heights of the theme's styles at this scale.
  double titleMediumHeight() const { return named("titleMediumHeight", styles_.titleMedium); }
  double bodyMediumHeight() const { return named("bodyMediumHeight", styles_.bodyMedium); }
  double bodySmallHeight() const { return named("bodySmallHeight", styles_.bodySmall); }
  double labelSmallHeight() const { return named("labelSmallHeight", styles_.labelSmall); }

 private:
  using Key = std::tuple<std::string, TextStyle, std::optional<int>, double>;
  template <class V>
  struct Bounded {
    std::map<Key, V> values;
    std::deque<Key> order;
    const V* find(const Key& k) const {
      auto it = values.find(k);
      return it == values.end() ? nullptr : &it->second;
    }
    void put(const Key& k, V v) {
      if (values.emplace(k, std::move(v)).second) order.push_back(k);
      while (order.size() > kCacheLimit) {
        values.erase(order.front());
        order.pop_front();
      }
    }
  };

  Measure(TextLayout layout, double scale, TextStyles styles)
      : layout_(std::move(layout)), scale_(scale), styles_(styles) {}
  TextLayoutResult layout(const TextControl& text, double maxWidth) const;
  double named(const std::string& name, const TextStyle& style) const;

  TextLayout layout_;
  double scale_;
  TextStyles styles_;
  // Answers depend only on their inputs and the scale: caching them is invisible to callers.
  mutable Bounded<TextSize> sizes_;
  mutable Bounded<bool> overflows_;
  mutable std::map<std::string, double> named_;
};

}  // namespace velora::providers
