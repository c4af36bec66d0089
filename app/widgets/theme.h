// The application's one theme: a dark Material 3 colour scheme, the colour rules of the cards and
// the recolouring of the empty-state pictures.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>

#include "app/widgets/geometry.h"

namespace velora::widgets {

// Colour roles. A role left invalid (QColor()) falls back as the design system does; see
// resolved().
struct ColorScheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor background, onBackground;
  QColor surface, onSurface, onSurfaceVariant;
  QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest;
  QColor outline, outlineVariant, shadow, scrim, inverseSurface, onInverseSurface;

  // The application's dark scheme.
  static ColorScheme dark();
  // Empty roles filled in: secondary container from secondary, surface containers from surface,
  // on-surface-variant from on-surface, outline variant from on-background, tertiary from
  // secondary.
  ColorScheme resolved() const;
  bool operator==(const ColorScheme&) const = default;
};

// The colour with its alpha channel replaced by a (not multiplied).
QColor withAlpha(const QColor& color, double a);

enum class CardType { plain, filled };

struct CardInteraction {
  bool hovered = false;
  bool focused = false;
  bool pressed = false;
  bool any() const { return hovered || focused || pressed; }
};

struct CardColors {
  QColor background;
  QColor foreground;
  QColor border;       // invalid: no border
  double borderWidth;  // 0 without a border
  QColor icon;
};

// The colours of a card for its type, selection and interaction state.
CardColors cardColors(const ColorScheme& scheme, CardType type, bool selected,
                      CardInteraction state);

// Colours of the empty-state pictures that follow the scheme: the pictures are drawn in these
// four and shown in primary, outline variant, secondary container and surface.
QColor mapIllustrationColor(const QColor& color, const ColorScheme& scheme);
// The SVG text with every "#rrggbb" of the four picture colours replaced (any letter case).
QByteArray recolorSvg(const QByteArray& svg, const ColorScheme& scheme);

// The twelve empty-state pictures in their fixed order: asset, the shape drawn behind and the
// colour role of that shape.
struct IllustrationRow {
  const char* name;
  const char* asset;
  MaterialShape shape;
  QColor ColorScheme::*role;
  const char* roleName;
};
inline constexpr int kIllustrationCount = 12;
// Row of the picture at position n (clamped to the table).
const IllustrationRow& illustrationRow(int n);

}  // namespace velora::widgets
