#include "app/widgets/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velora::widgets {
namespace {

TEST(PopupRectTest, ClampsIntoTheWindowWithoutFlipping) {
  struct Case {
    const char* name;
    QSizeF area;
    Insets view;
    QRectF anchor;
    QSizeF menu;
    QRectF want;
  };
  const Case cases[] = {
      // Right edges aligned, top 8 above the anchor's top.
      {"free space", {800, 600}, {}, {300, 100, 40, 40}, {200, 150}, {140, 92, 200, 150}},
      // Button at the right edge: the menu stays 16 inside, not under the button's right edge.
      {"right edge", {800, 600}, {}, {770, 100, 30, 30}, {200, 150}, {584, 92, 200, 150}},
      // The view's right inset adds to the margin.
      {"right inset",
       {800, 600},
       {0, 0, 10, 0},
       {770, 100, 30, 30},
       {200, 150},
       {574, 92, 200, 150}},
      // Button near the bottom: pushed up to 16 above the bottom inset, over the button.
      {"bottom", {800, 600}, {0, 0, 0, 20}, {300, 560, 40, 30}, {200, 150}, {140, 414, 200, 150}},
      // Button near the top-left: held at the left and top margins.
      {"top left", {800, 600}, {0, 24, 0, 0}, {0, 0, 30, 30}, {200, 150}, {16, 40, 200, 150}},
      // Taller and wider than the window minus margins: limited to that space.
      {"too big", {300, 200}, {}, {100, 50, 40, 40}, {400, 500}, {16, 16, 268, 168}},
      // A window smaller than its margins: no negative sizes, position at the margins.
      {"tiny window", {20, 20}, {}, {0, 0, 10, 10}, {100, 100}, {16, 16, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popupRect(c.area, c.view, c.anchor, c.menu), c.want) << c.name;
  }
}

TEST(NotchTest, OpeningFollowsLabelInsetDirectionAndPercentage) {
  const QRectF outline(0.5, 0.5, 299, 55);  // a 300 x 56 field with a 1 wide side
  const CornerRadii radii = CornerRadii::all(16);
  struct Case {
    const char* name;
    std::optional<Notch> notch;
    std::optional<QRectF> want;
  };
  const Case cases[] = {
      {"no label", std::nullopt, std::nullopt},
      {"label resting", Notch{12, 40, 0, false}, std::nullopt},
      {"empty label", Notch{12, 0, 1, false}, std::nullopt},
      // Open: label width plus 4 on each side, starting 4 before the label; from 1 above the
      // outline's top to the top radius plus 1 below it.
      {"open ltr", Notch{12, 40, 1, false}, QRectF(0.5 + 8, -0.5, 48, 18)},
      {"half open ltr", Notch{12, 40, 0.5, false}, QRectF(0.5 + 8, -0.5, 24, 18)},
      // Right to left: measured from the label's right end.
      {"open rtl", Notch{200, 40, 1, true}, QRectF(0.5 + 156, -0.5, 48, 18)},
      {"half open rtl", Notch{200, 40, 0.5, true}, QRectF(0.5 + 180, -0.5, 24, 18)},
      // Would start left of the outline: starts at its left edge.
      {"clamped", Notch{2, 40, 1, false}, QRectF(0.5, -0.5, 48, 18)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notchRect(outline, 1, 4, radii, c.notch), c.want) << c.name;
  }
  // The larger top radius decides the notch's depth.
  auto deep = notchRect(outline, 2, 4, {10, 20, 0, 0}, Notch{12, 40, 1, false});
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->top(), 0.5 - 2);
  EXPECT_EQ(deep->height(), 20 + 4);
}

TEST(InputBorderStyleTest, ScaleCopyAndInterpolation) {
  const InputBorderStyle idle{QColor(0, 0, 0), 1, CornerRadii::all(16), 4};
  const InputBorderStyle focused{QColor(200, 100, 0), 2, CornerRadii::all(8), 6};
  EXPECT_EQ(idle, (InputBorderStyle{QColor(0, 0, 0)}));  // the theme's default side, radius, inset

  const InputBorderStyle half = idle.scale(0.5);
  EXPECT_EQ(half.width, 0.5);
  EXPECT_EQ(half.radii, CornerRadii::all(8));
  EXPECT_EQ(half.gapInset, 2);
  EXPECT_EQ(idle.copyWith(std::nullopt, std::nullopt), idle);
  EXPECT_EQ(idle.copyWith(QColor(1, 2, 3), 3).width, 3);
  EXPECT_EQ(idle.copyWith(QColor(1, 2, 3), std::nullopt).color, QColor(1, 2, 3));

  struct Case {
    double t;
    double width, radius, gapInset;
  };
  // Side and radius move with t; the gap inset is the target's from the start.
  const Case cases[] = {{0, 1, 16, 6}, {0.25, 1.25, 14, 6}, {1, 2, 8, 6}};
  for (const auto& c : cases) {
    InputBorderStyle got = InputBorderStyle::lerp(idle, focused, c.t);
    EXPECT_DOUBLE_EQ(got.width, c.width) << c.t;
    EXPECT_EQ(got.radii, CornerRadii::all(c.radius)) << c.t;
    EXPECT_EQ(got.gapInset, c.gapInset) << c.t;
  }
  EXPECT_EQ(InputBorderStyle::lerp(idle, focused, 0.5).color, QColor(100, 50, 0));
  // No start border: the target grows from nothing.
  EXPECT_EQ(InputBorderStyle::lerp(std::nullopt, focused, 0.5), focused.scale(0.5));
}

TEST(SectionTest, PositionsCornersAndDividers) {
  struct Case {
    int index, count;
    ItemPosition position;
    double top, bottom;
    bool divider;
  };
  const Case cases[] = {
      {0, 1, ItemPosition::startAndEnd, 24, 24, false}, {0, 3, ItemPosition::start, 24, 0, true},
      {1, 3, ItemPosition::middle, 0, 0, true},         {2, 3, ItemPosition::end, 0, 24, false},
      {0, 0, ItemPosition::none, 0, 0, true},  // outside a section: square with a divider
      {3, 3, ItemPosition::none, 0, 0, true},
  };
  for (const auto& c : cases) {
    auto p = positionInSection(c.index, c.count);
    EXPECT_EQ(p, c.position) << c.index << "/" << c.count;
    EXPECT_EQ(rowRadii(p), CornerRadii::vertical(c.top, c.bottom)) << c.index << "/" << c.count;
    EXPECT_EQ(rowHasDivider(p), c.divider) << c.index << "/" << c.count;
  }
}

TEST(SuperellipseTest, CornersStayInsideAndMeetTheEdgesFlat) {
  const QRectF box(0, 0, 100, 54);
  QPainterPath square = superellipsePath(box, {});
  EXPECT_EQ(square.boundingRect(), box);
  EXPECT_TRUE(square.contains(QPointF(0.5, 0.5)));

  QPainterPath round = superellipsePath(box, CornerRadii::all(16));
  EXPECT_EQ(round.boundingRect(), box);
  EXPECT_FALSE(round.contains(QPointF(1, 1)));  // the corner is cut away
  EXPECT_TRUE(round.contains(QPointF(50, 1)));  // the top edge is straight in the middle
  // Radius 24 top and bottom on a 54 high row: the spans (36 each) are scaled to fit.
  QPainterPath row = superellipsePath(box, CornerRadii::all(24));
  EXPECT_EQ(row.boundingRect(), box);
  EXPECT_TRUE(row.contains(QPointF(50, 27)));
  // Only the top corners curved: the bottom corners stay square.
  QPainterPath top = superellipsePath(box, CornerRadii::vertical(24, 0));
  EXPECT_TRUE(top.contains(QPointF(0.5, 53.5)));
  EXPECT_FALSE(top.contains(QPointF(1, 1)));
}

TEST(DirectionalFocusTest, PicksTheNearestControlBeyondTheFocusedOne) {
  const QRectF from(100, 100, 100, 40);
  const std::vector<QRectF> boxes = {
      {100, 160, 100, 40},  // 0: straight below
      {100, 220, 100, 40},  // 1: further below
      {300, 150, 100, 40},  // 2: below-right, not in the column
      {100, 40, 100, 40},   // 3: above
      {220, 100, 60, 40},   // 4: right, same row
  };
  EXPECT_EQ(pickDirectional(from, boxes, Direction::down), 0);
  EXPECT_EQ(pickDirectional(from, boxes, Direction::up), 3);
  EXPECT_EQ(pickDirectional(from, boxes, Direction::right), 4);
  EXPECT_EQ(pickDirectional(from, boxes, Direction::left), -1);
  // Nothing in the column below: the nearest box below wins.
  EXPECT_EQ(pickDirectional(from, {{300, 150, 100, 40}, {500, 400, 10, 10}}, Direction::down), 0);
  EXPECT_EQ(pickDirectional(from, {}, Direction::down), -1);
}

TEST(ScrollBehaviorTest, BarsOnlyOnVerticalScrollablesAsTheBehaviourSays) {
  struct Case {
    ScrollBehavior behavior;
    bool vertical, desktop, want;
  };
  const Case cases[] = {
      {ScrollBehavior::base, true, true, true},     {ScrollBehavior::base, true, false, false},
      {ScrollBehavior::showBar, true, false, true}, {ScrollBehavior::hiddenBar, true, true, false},
      {ScrollBehavior::base, false, true, false},   {ScrollBehavior::showBar, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(showsScrollBar(c.behavior, c.vertical, c.desktop), c.want)
        << int(c.behavior) << c.vertical << c.desktop;
  }
}

TEST(MaterialShapeTest, EveryShapeFillsItsBoxAndIsClosed) {
  for (int i = 0; i <= int(MaterialShape::circle); ++i) {
    QPolygonF poly = materialShapePolygon(MaterialShape(i));
    ASSERT_GE(poly.size(), 3) << i;
    QRectF bounds = poly.boundingRect();
    EXPECT_GE(bounds.left(), -1.0001) << i;
    EXPECT_LE(bounds.right(), 1.0001) << i;
    EXPECT_GE(bounds.top(), -1.0001) << i;
    EXPECT_LE(bounds.bottom(), 1.0001) << i;
    // Touches the box on its larger extent and contains its centre.
    EXPECT_NEAR(std::max(bounds.width(), bounds.height()), 2.0, 0.05) << i;
    EXPECT_TRUE(poly.containsPoint(QPointF(0, 0.1), Qt::OddEvenFill)) << i;
  }
}

}  // namespace
}  // namespace velora::widgets
