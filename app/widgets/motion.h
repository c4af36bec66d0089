// Motion curves and the values of the kit's transitions, as pure functions of the animation
// value t in [0, 1].
#pragma once

namespace velora::widgets {

enum class Curve {
  linear,
  ease,
  easeIn,
  easeOut,
  easeInOut,
  easeOutBack,
  legacy,  // fast out, slow in
  legacyAccelerate,
  legacyDecelerate,
  standard,
  standardAccelerate,
  standardDecelerate,
  emphasizedAccelerate,
  emphasizedDecelerate,
};

// The curve at t (t clamped to [0, 1]); 0 maps to 0 and 1 to 1.
double transform(Curve curve, double t);
// The curve played backwards: 1 - curve(1 - t).
double flipped(Curve curve, double t);
// 0 before begin, 1 after end, the curve over the stretch between.
double interval(double begin, double end, double t, Curve curve = Curve::linear);

// A cubic Bézier easing through (0,0), (x1,y1), (x2,y2), (1,1), evaluated at x = t.
double cubicBezier(double x1, double y1, double x2, double y2, double t);

// The zero duration when the platform asks for no animations, else ms.
int motionDuration(int ms, bool disableAnimations);

// Entrance that fades in over the first quarter and slides from an offset of `distance`
// (from the left on the horizontal axis, from below on the vertical one).
struct FadeSlide {
  double opacity;
  double dx;
  double dy;
};
FadeSlide fadeSlideEnter(double t, double distance, bool horizontal);

// Entrance that fades in over the first 30 % and grows from 0.7 to 1.
struct FadeScale {
  double opacity;
  double scale;
};
FadeScale fadeScaleEnter(double t);

// A popup menu coming in: fade, slight overshooting scale about its top-right corner, and a slide
// down from -2 % of its height (slideY is a fraction of the menu's height).
struct PopupMotion {
  double opacity;
  double scale;
  double slideY;
};
PopupMotion popupEnter(double t);

// A damped spring from `from` to `to` with an initial velocity (units per second), as the
// loading indicator's morph uses it: mass 1, stiffness 200, damping 16.97056274847714 (a damping
// ratio of 0.6), from 0 to 1 with velocity 5. Once within the tolerance of its end and at rest it
// snaps to the end.
struct Spring {
  double mass = 1;
  double stiffness = 200;
  double damping = 16.97056274847714;
  double from = 0;
  double to = 1;
  double velocity = 5;
  double tolerance = 1e-3;

  double x(double seconds) const;
  double dx(double seconds) const;
  bool isDone(double seconds) const;
};

// Durations of the kit, in milliseconds.
inline constexpr int kSideSheetForwardMs = 300;
inline constexpr int kSideSheetReverseMs = 200;
inline constexpr int kPopupRouteMs = 250;
inline constexpr int kEnterMs = 300;
inline constexpr int kCommonRouteReverseMs = 300;
inline constexpr int kCommonDesktopRouteReverseMs = 200;

}  // namespace velora::widgets
