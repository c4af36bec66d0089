// Geometry of the kit as pure functions: superellipse outlines, the input border's notch, the
// placement of popup menus, positions of rows in a section, directional focus choice and the
// shapes drawn behind empty-state pictures.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>
#include <QSizeF>
#include <optional>
#include <vector>

namespace velora::widgets {

struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct CornerRadii {
  double topLeft = 0, topRight = 0, bottomRight = 0, bottomLeft = 0;
  static CornerRadii all(double r) { return {r, r, r, r}; }
  // Both top corners `top`, both bottom corners `bottom`.
  static CornerRadii vertical(double top, double bottom) { return {top, top, bottom, bottom}; }
  bool operator==(const CornerRadii&) const = default;
};

// A rectangle with continuous-curvature corners: each corner is a quarter of a superellipse
// (exponent 4), which meets the straight edges with zero curvature. A corner of radius r spans
// 1.5 r of each edge; spans are scaled down together when two corners would overlap on a side.
QPainterPath superellipsePath(const QRectF& rect, const CornerRadii& radii);

// ---- Rows of a section

enum class ItemPosition { none, start, middle, end, startAndEnd };
// Position of row `index` among `count` rows as a section with position providers assigns it:
// one row startAndEnd, the first of several start, the last end, the others middle.
ItemPosition positionInSection(int index, int count);
// Corner radii of a list row (24 on the outer side of the first and last rows) and whether it
// draws a divider under itself.
CornerRadii rowRadii(ItemPosition position);
bool rowHasDivider(ItemPosition position);

// ---- Popup placement

// Where a menu of `menu` size goes in an area of `area` size, for a button at `anchor` and the
// view's system insets: right edge on the anchor's right edge, top 8 above the anchor's top, kept
// 16 inside the insets, size limited to the space within the margins; no flipping.
QRectF popupRect(const QSizeF& area, const Insets& view, const QRectF& anchor, const QSizeF& menu);

// ---- Input border notch

struct Notch {
  double gapStart = 0;       // where the label starts, from the left edge of the outline
  double gapExtent = 0;      // the label's width
  double gapPercentage = 0;  // 0 closed, 1 open
  bool rightToLeft = false;
};

// The region cut out of the outline for a floating label, or none when the outline is closed.
// `outline` is the rectangle already shrunk by half the side's width.
std::optional<QRectF> notchRect(const QRectF& outline, double sideWidth, double gapInset,
                                const CornerRadii& radii, const std::optional<Notch>& notch);

// The input border as a value: side (colour, width), corner radii and the gap inset. The theme's
// default is a solid side of width 1, radius 16 and a gap inset of 4.
struct InputBorderStyle {
  QColor color;
  double width = 1;
  CornerRadii radii = CornerRadii::all(16);
  double gapInset = 4;
  bool operator==(const InputBorderStyle&) const = default;

  InputBorderStyle copyWith(std::optional<QColor> color, std::optional<double> width) const;
  // Side width, every radius and the gap inset multiplied by t.
  InputBorderStyle scale(double t) const;
  // From `from` towards `to` at t: side and radii interpolated, the gap inset is the target's.
  // Without a start border, the target scaled by t.
  static InputBorderStyle lerp(const std::optional<InputBorderStyle>& from,
                               const InputBorderStyle& to, double t);
};

// ---- Directional focus

enum class Direction { up, down, left, right };
// Index of the candidate that a move from `from` in `direction` reaches, or -1. Candidates must
// lie beyond the focused box in that direction; among them those that overlap it across the
// direction win, then the nearest.
int pickDirectional(const QRectF& from, const std::vector<QRectF>& candidates, Direction direction);

// ---- Scroll behaviours

// The application's scroll behaviour and its two refinements: base shows bars on desktop
// platforms, showBar always, hiddenBar never; horizontal scrollables never get one.
enum class ScrollBehavior { base, showBar, hiddenBar };
bool showsScrollBar(ScrollBehavior behavior, bool vertical, bool desktop);

// ---- Shapes behind empty-state pictures

enum class MaterialShape {
  square,
  softBurst,
  cookie12,
  arch,
  cookie6,
  flower,
  puffyDiamond,
  arrow,
  clamShell,
  cookie9,
  softBoom,
  circle,
};
// The shape's outline as a closed polygon inside the box from (-1, -1) to (1, 1).
QPolygonF materialShapePolygon(MaterialShape shape);

}  // namespace velora::widgets
