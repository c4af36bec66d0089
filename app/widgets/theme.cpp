#include "app/widgets/theme.h"

#include <QRegularExpression>
#include <array>
#include <utility>

namespace velora::widgets {

namespace {
QColor c(QRgb rgb) { return QColor::fromRgb(rgb); }
}  // namespace

ColorScheme ColorScheme::dark() {
  ColorScheme s;
  s.primary = c(0xFFD0BCFF);
  s.onPrimary = c(0xFF381E72);
  s.primaryContainer = c(0xFF4F378B);
  s.onPrimaryContainer = c(0xFFEADDFF);
  s.inversePrimary = c(0xFF6750A4);
  s.secondary = c(0xFFCCC2DC);
  s.onSecondary = c(0xFF332D41);
  s.secondaryContainer = c(0xFF4A4458);
  s.onSecondaryContainer = c(0xFFE8DEF8);
  s.tertiary = c(0xFF9ACBFA);
  s.onTertiary = c(0xFF003352);
  s.tertiaryContainer = c(0xFF004A75);
  s.onTertiaryContainer = c(0xFFCFE5FF);
  s.error = c(0xFFF2B8B5);
  s.onError = c(0xFF601410);
  s.errorContainer = c(0xFF8C1D18);
  s.onErrorContainer = c(0xFFF9DEDC);
  s.background = c(0xFF141218);
  s.onBackground = c(0xFFE6E0E9);
  s.surface = c(0xFF141218);
  s.onSurface = c(0xFFE6E0E9);
  s.onSurfaceVariant = c(0xFFCAC4D0);
  s.surfaceContainerLowest = c(0xFF0F0D13);
  s.surfaceContainerLow = c(0xFF1D1B20);
  s.surfaceContainer = c(0xFF211F26);
  s.surfaceContainerHigh = c(0xFF2B2930);
  s.surfaceContainerHighest = c(0xFF36343B);
  s.outline = c(0xFF938F99);
  s.outlineVariant = c(0xFF49454F);
  s.shadow = c(0xFF000000);
  s.scrim = c(0xFF000000);
  s.inverseSurface = c(0xFFE6E0E9);
  s.onInverseSurface = c(0xFF322F35);
  return s;
}

ColorScheme ColorScheme::resolved() const {
  ColorScheme s = *this;
  auto fill = [](QColor& role, const QColor& from) {
    if (!role.isValid()) role = from;
  };
  fill(s.secondaryContainer, s.secondary);
  fill(s.onSecondaryContainer, s.onSecondary);
  fill(s.tertiary, s.secondary);
  for (QColor* role : {&s.surfaceContainerLowest, &s.surfaceContainerLow, &s.surfaceContainer,
                       &s.surfaceContainerHigh, &s.surfaceContainerHighest}) {
    fill(*role, s.surface);
  }
  fill(s.onSurfaceVariant, s.onSurface);
  fill(s.outlineVariant, s.onBackground);
  return s;
}

QColor withAlpha(const QColor& color, double a) {
  QColor out = color;
  out.setAlphaF(float(std::clamp(a, 0.0, 1.0)));
  return out;
}

CardColors cardColors(const ColorScheme& scheme, CardType type, bool selected,
                      CardInteraction state) {
  const ColorScheme s = scheme.resolved();
  CardColors out;
  out.icon = s.primary;
  out.foreground = selected ? s.onSecondaryContainer : s.onSurfaceVariant;
  if (type == CardType::filled) {
    out.background = selected ? withAlpha(s.secondaryContainer, 0.8) : s.surfaceContainerHigh;
    out.border = QColor();
    out.borderWidth = 0;
    return out;
  }
  out.background = selected ? s.secondaryContainer : s.surfaceContainerLow;
  out.borderWidth = 1;
  if (state.any()) {
    out.border = withAlpha(s.primary, selected ? 0.8 : 0.6);
  } else {
    out.border = selected ? withAlpha(s.primary, 1.0) : s.surfaceContainerHighest;
  }
  return out;
}

namespace {
struct PictureColor {
  QRgb picture;
  QColor ColorScheme::*role;
};
constexpr std::array<PictureColor, 4> kPictureColors{{
    {0xFF6750A4, &ColorScheme::primary},
    {0xFFC4C7C5, &ColorScheme::outlineVariant},
    {0xFFE8DEF8, &ColorScheme::secondaryContainer},
    {0xFFFDF7FF, &ColorScheme::surface},
}};
}  // namespace

QColor mapIllustrationColor(const QColor& color, const ColorScheme& scheme) {
  const ColorScheme s = scheme.resolved();
  for (const auto& pc : kPictureColors) {
    if (color.rgba() == pc.picture) return s.*(pc.role);
  }
  return color;
}

QByteArray recolorSvg(const QByteArray& svg, const ColorScheme& scheme) {
  // One pass, so that a replacement is never replaced again.
  static const QRegularExpression hex(QStringLiteral("#[0-9a-fA-F]{6}\\b"));
  const QString text = QString::fromUtf8(svg);
  QString out;
  out.reserve(text.size());
  qsizetype last = 0;
  for (auto it = hex.globalMatch(text); it.hasNext();) {
    auto m = it.next();
    out += QStringView(text).mid(last, m.capturedStart() - last);
    QColor from(m.captured());
    QColor to = mapIllustrationColor(from, scheme);
    out += to == from ? m.captured() : to.name(QColor::HexRgb);
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out.toUtf8();
}

namespace {
#define ROW(name, file, shape, role)                                                   \
  IllustrationRow {                                                                    \
    name, "assets/images/empty/" file, MaterialShape::shape, &ColorScheme::role, #role \
  }
const IllustrationRow kIllustrations[kIllustrationCount] = {
    ROW("data", "data.svg", square, secondaryContainer),
    ROW("log", "log.svg", softBurst, primaryContainer),
    ROW("proxies", "proxy.svg", cookie12, tertiaryContainer),
    ROW("profile", "profile.svg", arch, primaryContainer),
    ROW("script", "script.svg", cookie6, secondaryContainer),
    ROW("rule", "rule.svg", flower, tertiaryContainer),
    ROW("connection", "connection.svg", puffyDiamond, secondaryContainer),
    ROW("request", "request.svg", arrow, primaryContainer),
    ROW("wifi", "wifi.svg", clamShell, tertiaryContainer),
    ROW("apps", "apps.svg", cookie9, secondaryContainer),
    ROW("history", "history.svg", softBoom, primaryContainer),
    ROW("permission", "permission.svg", circle, tertiaryContainer),
};
#undef ROW
}  // namespace

const IllustrationRow& illustrationRow(int n) {
  return kIllustrations[std::clamp(n, 0, kIllustrationCount - 1)];
}

}  // namespace velora::widgets
