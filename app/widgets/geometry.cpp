/*
 * Computes the outlines, rectangles and choices that widgets draw or act on, from arguments alone:
 * no function keeps state between calls, so they can be called in any order. Rounded outlines go
 * through superellipsePath, which turns radii into edge spans, shrinks them to fit and joins
 * sampled corners with straight edges. materialShapePolygon reuses it for its box-like shapes and
 * samples a polar radius function for most others. Row helpers chain through ItemPosition:
 * positionInSection yields it, rowRadii and rowHasDivider read it. Coordinates follow Qt, with y
 * growing downwards.
 */
#include "app/widgets/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace velora::widgets {

namespace {

constexpr double kCornerSpan = 1.5;  // edge length of a corner, in radii
constexpr double kExponent = 4.0;
constexpr int kCornerSteps = 12;

// Points of a quarter superellipse from the end on one edge to the end on the other.
// corner: the rectangle's corner; ax, ay: unit directions from the corner into the rectangle.
void addCorner(QPainterPath& path, QPointF corner, double sx, double sy, double span, bool first) {
  // Parametrised around the superellipse centre c = corner + span*(sx, sy):
  // x = c.x - sx*span*cos(a)^(2/n), y = c.y - sy*span*sin(a)^(2/n).
  for (int i = 0; i <= kCornerSteps; ++i) {
    // The angle has to stay within a quarter turn: beyond it the cosine turns negative, and pow
    // with a fractional exponent would return NaN.
    double a = (std::numbers::pi / 2) * i / kCornerSteps;
    // With exponent 4 this is a square root. Halfway, at a = pi/4, it gives 0.841, so a span of 24
    // puts the point about 3.8 in from both edges.
    double cx = std::pow(std::cos(a), 2.0 / kExponent);
    double cy = std::pow(std::sin(a), 2.0 / kExponent);
    QPointF p(corner.x() + sx * span * (1 - cx), corner.y() + sy * span * (1 - cy));
    if (first && i == 0) {
      path.moveTo(p);
    } else {
      path.lineTo(p);
    }
  }
}

}  // namespace

QPainterPath superellipsePath(const QRectF& rect, const CornerRadii& radii) {
  QPainterPath path;
  // QRectF counts a zero or negative width or height as empty, so an unnormalised rectangle also
  // yields an empty path.
  if (rect.isEmpty()) return path;
  double tl = std::max(0.0, radii.topLeft) * kCornerSpan;
  double tr = std::max(0.0, radii.topRight) * kCornerSpan;
  double br = std::max(0.0, radii.bottomRight) * kCornerSpan;
  double bl = std::max(0.0, radii.bottomLeft) * kCornerSpan;
  // Scale all spans down by the factor that keeps every side's two corners apart.
  double f = 1.0;
  // All four sides lower the same factor, and the tightest one wins. For a 100 x 54 box with radii
  // of 24 each span is 36: the width holds 72, the height does not, so f = 54 / 72 = 0.75 and the
  // spans become 27, meeting halfway up the side.
  auto fit = [&](double a, double b, double side) {
    if (a + b > side && a + b > 0) f = std::min(f, side / (a + b));
  };
  fit(tl, tr, rect.width());
  fit(bl, br, rect.width());
  fit(tl, bl, rect.height());
  fit(tr, br, rect.height());
  tl *= f, tr *= f, br *= f, bl *= f;
  // Clockwise from the top-left corner; each corner runs from its vertical edge to its
  // horizontal one or the reverse, so the edges between are straight lines.
  auto corner = [&](QPointF c, double sx, double sy, double span, bool fromVertical, bool first) {
    // A corner without a span is a single point, which leaves a right angle between its two edges.
    if (span <= 0) {
      if (first) {
        path.moveTo(c);
      } else {
        path.lineTo(c);
      }
      return;
    }
    // Build the corner's points, then add them in the needed order.
    QPainterPath piece;
    addCorner(piece, c, sx, sy, span, true);
    int n = piece.elementCount();
    for (int k = 0; k < n; ++k) {
      // addCorner produces points from the vertical edge to the horizontal one. Corners that the
      // clockwise walk enters along a horizontal edge are therefore read backwards; otherwise the
      // outline would cross itself.
      auto e = piece.elementAt(fromVertical ? k : n - 1 - k);
      if (first && k == 0) {
        path.moveTo(e.x, e.y);
      } else {
        path.lineTo(e.x, e.y);
      }
    }
  };
  // In addCorner, a = 0 gives (corner.x, corner.y + sy*span): the point on the vertical edge;
  // a = pi/2 gives (corner.x + sx*span, corner.y): the point on the horizontal edge.
  corner(rect.topLeft(), 1, 1, tl, true, true);
  corner(rect.topRight(), -1, 1, tr, false, false);
  corner(rect.bottomRight(), -1, -1, br, true, false);
  corner(rect.bottomLeft(), 1, -1, bl, false, false);
  // Closing draws the left edge, from the end of the bottom-left corner up to the first point.
  path.closeSubpath();
  return path;
}

ItemPosition positionInSection(int index, int count) {
  if (count <= 0 || index < 0 || index >= count) return ItemPosition::none;
  // Tested before the index checks, since the only row has index 0 and would otherwise be reported
  // as start.
  if (count == 1) return ItemPosition::startAndEnd;
  if (index == 0) return ItemPosition::start;
  if (index == count - 1) return ItemPosition::end;
  return ItemPosition::middle;
}

CornerRadii rowRadii(ItemPosition position) {
  bool start = position == ItemPosition::start || position == ItemPosition::startAndEnd;
  bool end = position == ItemPosition::end || position == ItemPosition::startAndEnd;
  return CornerRadii::vertical(start ? 24 : 0, end ? 24 : 0);
}

bool rowHasDivider(ItemPosition position) {
  return !(position == ItemPosition::end || position == ItemPosition::startAndEnd);
}

QRectF popupRect(const QSizeF& area, const Insets& view, const QRectF& anchor, const QSizeF& menu) {
  const double L = view.left + 16, T = view.top + 16, R = view.right + 16, B = view.bottom + 16;
  const double W = area.width(), H = area.height();
  double w = std::min(menu.width(), std::max(0.0, W - L - R));
  double h = std::min(menu.height(), std::max(0.0, H - T - B));
  // The limits above keep the available space from going negative, but not the requested menu
  // size; an invalid QSizeF, for one, holds -1.
  w = std::max(0.0, w);
  h = std::max(0.0, h);
  // The inner max keeps the upper bound at or above L, as std::clamp requires. In an area 20 wide
  // with no insets, W - R - w is 4 while L is 16, so x becomes 16.
  double x = std::clamp(anchor.right() - w, L, std::max(L, W - R - w));
  double y = std::clamp(anchor.top() - 8, T, std::max(T, H - B - h));
  return {x, y, w, h};
}

std::optional<QRectF> notchRect(const QRectF& outline, double sideWidth, double gapInset,
                                const CornerRadii& radii, const std::optional<Notch>& notch) {
  if (!notch || notch->gapExtent <= 0 || notch->gapPercentage == 0) return std::nullopt;
  double width = (notch->gapExtent + 2 * gapInset) * notch->gapPercentage;
  // The notch opens from the label's leading end. Right to left, gapStart is the label's right
  // end: with 200, extent 40 and inset 4, the start is 156 fully open and 180 half open, so the
  // right end stays at 204 in both cases.
  double start =
      notch->rightToLeft ? notch->gapStart + gapInset - width : notch->gapStart - gapInset;
  // Only the start moves; the width is kept. A gapStart of 2 with inset 4 gives -2, which becomes
  // 0.
  start = std::max(0.0, start);
  double topRadius = std::max(radii.topLeft, radii.topRight);
  return QRectF(outline.left() + start, outline.top() - sideWidth, width,
                topRadius + 2 * sideWidth);
}

InputBorderStyle InputBorderStyle::copyWith(std::optional<QColor> c,
                                            std::optional<double> w) const {
  InputBorderStyle out = *this;
  if (c) out.color = *c;
  if (w) out.width = *w;
  return out;
}

InputBorderStyle InputBorderStyle::scale(double t) const {
  InputBorderStyle out = *this;
  // Only the width is held at zero for a negative t. Radii may go negative, which superellipsePath
  // treats as zero.
  out.width = std::max(0.0, width * t);
  out.radii = {radii.topLeft * t, radii.topRight * t, radii.bottomRight * t, radii.bottomLeft * t};
  out.gapInset = gapInset * t;
  return out;
}

InputBorderStyle InputBorderStyle::lerp(const std::optional<InputBorderStyle>& from,
                                        const InputBorderStyle& to, double t) {
  if (!from) return to.scale(t);
  auto mix = [t](double a, double b) { return a + (b - a) * t; };
  auto mixColor = [&](const QColor& a, const QColor& b) {
    return QColor::fromRgbF(float(mix(a.redF(), b.redF())), float(mix(a.greenF(), b.greenF())),
                            float(mix(a.blueF(), b.blueF())), float(mix(a.alphaF(), b.alphaF())));
  };
  InputBorderStyle out;
  out.color = mixColor(from->color, to.color);
  // t is not limited to 0..1, so an overshooting animation can extrapolate below zero: from 1 to 0
  // at t = 1.5 gives -0.5, held at 0.
  out.width = std::max(0.0, mix(from->width, to.width));
  out.radii = {mix(from->radii.topLeft, to.radii.topLeft),
               mix(from->radii.topRight, to.radii.topRight),
               mix(from->radii.bottomRight, to.radii.bottomRight),
               mix(from->radii.bottomLeft, to.radii.bottomLeft)};
  out.gapInset = to.gapInset;
  return out;
}

int pickDirectional(const QRectF& from, const std::vector<QRectF>& candidates,
                    Direction direction) {
  // Lets boxes that touch or overlap by up to half a unit still count as beyond, so primary can be
  // slightly negative.
  constexpr double kSlack = 0.5;
  int best = -1;
  bool bestInBand = false;
  double bestDistance = std::numeric_limits<double>::infinity();
  const QPointF fc = from.center();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const QRectF& c = candidates[i];
    bool beyond = false, inBand = false;
    double primary = 0;
    switch (direction) {
      case Direction::down:
        beyond = c.top() >= from.bottom() - kSlack;
        primary = c.top() - from.bottom();
        // Strict comparisons: boxes whose sides merely line up do not share the band.
        inBand = c.left() < from.right() && c.right() > from.left();
        break;
      case Direction::up:
        beyond = c.bottom() <= from.top() + kSlack;
        primary = from.top() - c.bottom();
        inBand = c.left() < from.right() && c.right() > from.left();
        break;
      case Direction::right:
        beyond = c.left() >= from.right() - kSlack;
        primary = c.left() - from.right();
        inBand = c.top() < from.bottom() && c.bottom() > from.top();
        break;
      case Direction::left:
        beyond = c.right() <= from.left() + kSlack;
        primary = from.left() - c.right();
        inBand = c.top() < from.bottom() && c.bottom() > from.top();
        break;
    }
    if (!beyond) continue;
    QPointF d = c.center() - fc;
    // The two measures differ, edge gap inside the band and centre distance outside it, which
    // works because the test below compares distances only between candidates of the same kind.
    double distance = inBand ? primary : std::hypot(d.x(), d.y());
    // A candidate in the band replaces one outside it however far away it is. On equal distances
    // the earlier index stays.
    if (best < 0 || (inBand && !bestInBand) || (inBand == bestInBand && distance < bestDistance)) {
      best = int(i);
      bestInBand = inBand;
      bestDistance = distance;
    }
  }
  return best;
}

bool showsScrollBar(ScrollBehavior behavior, bool vertical, bool desktop) {
  if (!vertical) return false;
  switch (behavior) {
    case ScrollBehavior::base:
      return desktop;
    case ScrollBehavior::showBar:
      return true;
    case ScrollBehavior::hiddenBar:
      return false;
  }
  return false;
}

namespace {

// A closed polar outline r(a), sampled, normalised so that it fills the box.
template <class F>
QPolygonF polar(F radius, int steps = 180) {
  QPolygonF poly;
  double maxAbs = 0;
  for (int i = 0; i < steps; ++i) {
    // Sampling starts at the top and runs clockwise on screen. The radius function receives the
    // angle measured from the top, so cos(6 * a) puts a bump there.
    double a = 2 * std::numbers::pi * i / steps - std::numbers::pi / 2;
    double r = radius(a + std::numbers::pi / 2);
    QPointF p(r * std::cos(a), r * std::sin(a));
    maxAbs = std::max({maxAbs, std::abs(p.x()), std::abs(p.y())});
    poly << p;
  }
  // Needs a second pass, as the maximum is known only after sampling. One divisor for both axes
  // keeps the proportions: cookie6 has radius 1.12 at the top, which becomes exactly the box edge,
  // while a narrower axis may stop short of it.
  for (auto& p : poly) p /= maxAbs;
  return poly;
}

QPolygonF fromPath(const QPainterPath& path) {
  QPolygonF poly = path.toFillPolygon();
  // toFillPolygon repeats the start point at the end; dropping it matches polar, whose points are
  // not repeated.
  if (poly.size() > 1 && poly.first() == poly.last()) poly.removeLast();
  return poly;
}

}  // namespace

QPolygonF materialShapePolygon(MaterialShape shape) {
  using std::cos;
  constexpr double pi = std::numbers::pi;
  switch (shape) {
    case MaterialShape::square:
      return fromPath(superellipsePath(QRectF(-1, -1, 2, 2), CornerRadii::all(0.4)));
    case MaterialShape::circle:
      return polar([](double) { return 1.0; });
    case MaterialShape::cookie6:
      return polar([](double a) { return 1 + 0.12 * cos(6 * a); });
    case MaterialShape::cookie9:
      return polar([](double a) { return 1 + 0.09 * cos(9 * a); });
    case MaterialShape::cookie12:
      return polar([](double a) { return 1 + 0.07 * cos(12 * a); });
    case MaterialShape::flower:
      // The absolute value doubles the four periods of the cosine, giving eight petals.
      return polar([](double a) { return 1 + 0.22 * std::pow(std::abs(cos(4 * a)), 1.5); });
    case MaterialShape::softBurst:
      // tanh flattens the tops and valleys of the wave and steepens its flanks, hence the finer
      // sampling of one point per degree.
      return polar([](double a) { return 1 + 0.18 * std::tanh(2.5 * cos(10 * a)); }, 360);
    case MaterialShape::softBoom:
      return polar([](double a) { return 1 + 0.3 * std::tanh(3 * cos(15 * a)); }, 360);
    case MaterialShape::puffyDiamond:
      return polar([](double a) {
        // Gives 0.707 straight up and 1 at 45 degrees, a square with its corners on the diagonals.
        // The next factor swells the middle of each side to 0.834 and leaves the corners alone.
        double d = 1 / (std::abs(cos(a + pi / 4)) + std::abs(std::sin(a + pi / 4)));
        return d * (1 + 0.18 * std::abs(cos(2 * a)));
      });
    case MaterialShape::arch:  // round top, softly squared bottom
      // A radius of 1 / 1.5 becomes a span of 1, so the two top corners meet in the middle of the
      // side of length 2.
      return fromPath(superellipsePath(QRectF(-1, -1, 2, 2), {1.0 / 1.5, 1.0 / 1.5, 0.3, 0.3}));
    case MaterialShape::arrow: {
      QPolygonF poly;
      // Already in box coordinates, so not normalised: the tip is at the top, and the point at
      // 0.45 notches the base inwards.
      poly << QPointF(0, -1) << QPointF(1, 0.85) << QPointF(0, 0.45) << QPointF(-1, 0.85);
      return poly;
    }
    case MaterialShape::clamShell:
      return polar([](double a) {
        double d = 1 / std::max(std::abs(cos(a)), std::abs(std::sin(a)));
        // The square's distance reaches 1.414 on the diagonals; the cap at 1.25 cuts its corners
        // off, and the last factor pulls the side middles in to 0.94.
        return std::min(d, 1.25) * (1 - 0.06 * cos(4 * a));
      });
  }
  return {};
}

}  // namespace velora::widgets
