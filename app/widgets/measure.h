// Off-screen text measuring with bounded caches, and the split of texts into emoji and plain runs.
#pragma once

#include <QFont>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace velora::widgets {

// A cache that is emptied whole when it holds more than 511 entries and a new answer is stored:
// lists re-measure the same texts at every layout, and whole clears keep the cost of bounding
// it at zero.
template <class K, class V>
class MeasureCache {
 public:
  static constexpr qsizetype kLimit = 511;

  template <class F>
  V cached(const K& key, F&& compute) {
    if (auto it = map_.constFind(key); it != map_.constEnd()) return *it;
    V value = compute();
    if (map_.size() > kLimit) map_.clear();
    map_.insert(key, value);
    return value;
  }
  void clear() { map_.clear(); }
  qsizetype size() const { return map_.size(); }

 private:
  QHash<K, V> map_;
};

struct MeasureKey {
  QString text;
  QFont style;
  int maxLines = 0;      // 0: unlimited
  double maxWidth = -1;  // negative: unbounded
  bool operator==(const MeasureKey&) const = default;
};
size_t qHash(const MeasureKey& key, size_t seed = 0);

class Measure {
 public:
  explicit Measure(double textScale = 1.0) : textScale_(textScale) {}

  // Rebinds to a new text scale; every earlier answer is forgotten.
  void of(double textScale);
  double textScale() const { return textScale_; }

  // True when the text, laid out in the style at that width (unbounded when negative), needs
  // more lines than maxLines (0: never).
  bool computeTextIsOverflow(const QString& text, const QFont& style, int maxLines,
                             double maxWidth);
  // Height of one line of the style.
  double lineHeight(const QFont& style);

  qsizetype overflowEntries() const { return overflow_.size(); }
  // Off-screen layouts made so far (cache misses), for tests.
  int layouts() const { return layouts_; }

 private:
  QFont scaled(const QFont& style) const;

  double textScale_;
  MeasureCache<MeasureKey, bool> overflow_;
  MeasureCache<QString, double> values_;
  int layouts_ = 0;
};

// A run of text and whether it is an emoji sequence.
struct TextRun {
  QString text;
  bool emoji;
  bool operator==(const TextRun&) const = default;
};
// Splits the text at emoji sequences (flags, keycaps, pictographs with their modifiers, variation
// selectors and joined sequences).
std::vector<TextRun> splitEmoji(const QString& text);

}  // namespace velora::widgets
