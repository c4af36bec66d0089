/*
 * Supplies a function that breaks a text into lines with QTextLayout and reports its size and
 * whether it ran over the line limit; it reads the application's font on every call, so a changed
 * font counts from the next one.
 */
#include "app/shell/text_layout.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace velora::shell {

providers::TextLayout qtTextLayout() {
  return [](const std::string& text, const providers::TextStyle& style,
            std::optional<int> maxLines, double maxWidth) {
    QFont font = QGuiApplication::font();
    // The font size is rounded to whole pixels, at least 1, while the line height keeps the exact
    // size: 14 × 1.5 gives 21.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(style.fontSize))));
    font.setWeight(static_cast<QFont::Weight>(std::clamp(style.weight, 100, 900)));
    const double lineHeight = style.lineHeight > 0 ? style.lineHeight * style.fontSize
                                                   : QFontMetricsF(font).lineSpacing();
    // An unbounded width lays the text out on its natural lines.
    const double width = std::isfinite(maxWidth) ? std::max(0.0, maxWidth) : 1e9;

    QTextLayout layout(QString::fromStdString(text), font);
    int lines = 0;
    double widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      ++lines;
      if (maxLines && lines > *maxLines) continue;  // counted, not measured
      widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    lines = std::max(lines, 1);  // an empty text still takes one line
    // Five lines under a limit of 2 give two lines of height and exceededMaxLines. A limit of 0
    // still takes one line.
    const int shown = maxLines ? std::min(lines, std::max(*maxLines, 1)) : lines;
    providers::TextLayoutResult r;
    r.size = {std::min(widest, width), shown * lineHeight};
    r.exceededMaxLines = maxLines && lines > *maxLines;
    return r;
  };
}

}  // namespace velora::shell
