/*
 * Measures text at one fixed scale: a question is first looked up in a cache, and on a miss the
 * engine lays the text out with the font size scaled and the answer is stored. Sizes and overflow
 * answers have separate caches, so asking both about one text lays it out twice.
 */
#include "app/providers/theme.h"

namespace velora::providers {

std::shared_ptr<const Measure> Measure::of(TextLayout layout, double textScaleFactor,
                                           TextStyles styles) {
  return std::shared_ptr<const Measure>(new Measure(std::move(layout), textScaleFactor, styles));
}

TextLayoutResult Measure::layout(const TextControl& text, double maxWidth) const {
  TextStyle scaled = text.style;
  scaled.fontSize *= scale_;  // a linear text scaler
  return layout_(text.text, scaled, text.maxLines, maxWidth);
}

TextSize Measure::computeTextSize(const TextControl& text, double maxWidth) const {
  // The key holds the unscaled style, which is enough because the scale never changes within one
  // measurer.
  const Key key{text.text, text.style, text.maxLines, maxWidth};
  if (const auto* hit = sizes_.find(key)) return *hit;
  const TextSize size = layout(text, maxWidth).size;
  sizes_.put(key, size);
  return size;
}

bool Measure::computeTextIsOverflow(const TextControl& text, double maxWidth) const {
  const Key key{text.text, text.style, text.maxLines, maxWidth};
  // The pointer is tested, not the value, so a cached false counts as a hit.
  if (const auto* hit = overflows_.find(key)) return *hit;
  const bool over = layout(text, maxWidth).exceededMaxLines;
  overflows_.put(key, over);
  return over;
}

// The lookup goes by name alone, so a name must stay with one style.
double Measure::named(const std::string& name, const TextStyle& style) const {
  if (auto it = named_.find(name); it != named_.end()) return it->second;
  const double h = computeTextSize(TextControl{"X", style, 1}).height;
  named_.emplace(name, h);
  return h;
}

}  // namespace velora::providers
