/*
 * Answers text-size questions by laying text out off screen and remembering the results. The cache
 * keys hold the unscaled style and no text scale, so both caches are valid for one scale only and
 * are emptied together when it changes. A cache miss raises the layout counter, even where the
 * answer needs no layout. The emoji split is independent of this state and works by pattern
 * matching.
 */
#include "app/widgets/measure.h"

#include <QRegularExpression>
#include <QTextLayout>
#include <cmath>

namespace velora::widgets {

size_t qHash(const MeasureKey& key, size_t seed) {
  return ::qHashMulti(seed, key.text, key.style, key.maxLines, key.maxWidth);
}

void Measure::of(double textScale) {
  textScale_ = textScale;
  overflow_.clear();
  values_.clear();
}

QFont Measure::scaled(const QFont& style) const {
  QFont f = style;
  if (f.pixelSize() > 0) {
    // Pixel sizes are whole numbers: 14 px at 1.15 gives 16.1 and so 16. The floor of 1 keeps a
    // tiny scale from producing size 0, which QFont rejects.
    f.setPixelSize(std::max(1, int(std::lround(f.pixelSize() * textScale_))));
  } else if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * textScale_);
  }
  return f;
}

bool Measure::computeTextIsOverflow(const QString& text, const QFont& style, int maxLines,
                                    double maxWidth) {
  // Negative widths all mean unbounded, so they are folded into -1 and share one entry.
  MeasureKey key{text, style, maxLines, maxWidth < 0 ? -1 : maxWidth};
  return overflow_.cached(key, [&] {
    ++layouts_;
    if (maxLines <= 0) return false;
    QTextLayout layout(text, scaled(style));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    bool exceeded = false;
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(maxWidth < 0 ? 1e9 : maxWidth);
      // Stops at the first line too many, so a long text costs at most maxLines + 1 lines.
      if (++lines > maxLines) {
        exceeded = true;
        break;
      }
    }
    layout.endLayout();
    return exceeded;
  });
}

double Measure::lineHeight(const QFont& style) {
  return values_.cached(style.key() + QStringLiteral("/line"), [&] {
    ++layouts_;
    QTextLayout layout(QStringLiteral("A"), scaled(style));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // A line has its height only once it is laid out to a width.
    if (line.isValid()) line.setLineWidth(1e6);
    double h = line.isValid() ? line.height() : 0;
    layout.endLayout();
    return h;
  });
}

std::vector<TextRun> splitEmoji(const QString& text) {
  // Regional-indicator pairs (flags), keycaps, and pictographs with optional variation selector,
  // skin-tone modifier and tag sequence, joined by zero-width joiners.
  static const QRegularExpression pattern(QStringLiteral(
      "(?:[\\x{1F1E6}-\\x{1F1FF}]{2})"
      "|(?:[0-9#*]\\x{FE0F}?\\x{20E3})"
      "|(?:(?:[\\x{1F300}-\\x{1FAFF}\\x{2600}-\\x{27BF}\\x{2B00}-\\x{2BFF}\\x{2300}-\\x{23FF}"
      "\\x{00A9}\\x{00AE}\\x{203C}\\x{2049}\\x{2122}\\x{2139}\\x{3030}\\x{303D}\\x{3297}"
      "\\x{3299}])[\\x{FE0F}\\x{FE0E}]?[\\x{1F3FB}-\\x{1F3FF}]?[\\x{E0020}-\\x{E007F}]*"
      "(?:\\x{200D}(?:[\\x{1F300}-\\x{1FAFF}\\x{2600}-\\x{27BF}\\x{2B00}-\\x{2BFF}])"
      "[\\x{FE0F}]?[\\x{1F3FB}-\\x{1F3FF}]?)*)"));
  std::vector<TextRun> runs;
  qsizetype last = 0;
  for (auto it = pattern.globalMatch(text); it.hasNext();) {
    auto m = it.next();
    // Only a non-empty gap becomes a plain run, so two adjacent flags give two emoji runs with
    // nothing between them, and an empty text gives no runs.
    if (m.capturedStart() > last) runs.push_back({text.mid(last, m.capturedStart() - last), false});
    runs.push_back({m.captured(), true});
    last = m.capturedEnd();
  }
  if (last < text.size()) runs.push_back({text.mid(last), false});
  return runs;
}

}  // namespace velora::widgets
