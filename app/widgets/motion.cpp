/*
 * Computes easing curves, transition values and spring positions from their arguments alone, with
 * no stored state. A named curve is looked up as four control values and solved numerically; the
 * stretch and entrance functions are then built on that one solver. The spring takes a separate
 * path: its constants are derived anew from its fields on each query, and position and speed are
 * evaluated in closed form, so any moment can be asked for in any order.
 */
#include "app/widgets/motion.h"

#include <algorithm>
#include <cmath>

namespace velora::widgets {

namespace {

// NaN is replaced first because std::clamp would pass it through.
double clamp01(double t) { return std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0); }

struct Bezier {
  double x1, y1, x2, y2;
};

Bezier bezierOf(Curve c) {
  switch (c) {
    case Curve::linear:
      return {0, 0, 1, 1};
    case Curve::ease:
      return {0.25, 0.1, 0.25, 1.0};
    case Curve::easeIn:
      return {0.42, 0.0, 1.0, 1.0};
    case Curve::easeOut:
      return {0.0, 0.0, 0.58, 1.0};
    case Curve::easeInOut:
      return {0.42, 0.0, 0.58, 1.0};
    case Curve::easeOutBack:
      return {0.175, 0.885, 0.32, 1.275};
    case Curve::legacy:
      return {0.4, 0.0, 0.2, 1.0};
    case Curve::legacyAccelerate:
      return {0.4, 0.0, 1.0, 1.0};
    case Curve::legacyDecelerate:
      return {0.0, 0.0, 0.2, 1.0};
    case Curve::standard:
      return {0.2, 0.0, 0.0, 1.0};
    case Curve::standardAccelerate:
      return {0.3, 0.0, 1.0, 1.0};
    case Curve::standardDecelerate:
      return {0.0, 0.0, 0.0, 1.0};
    case Curve::emphasizedAccelerate:
      return {0.3, 0.0, 0.8, 0.15};
    case Curve::emphasizedDecelerate:
      return {0.05, 0.7, 0.1, 1.0};
  }
  // Reached only by a value outside the enum, which then behaves as linear.
  return {0, 0, 1, 1};
}

// One coordinate of the Bézier at parameter m. The end points are 0 and 1, so the first term
// vanishes and the last is plain m cubed.
double bez(double a, double b, double m) {
  return 3 * a * (1 - m) * (1 - m) * m + 3 * b * (1 - m) * m * m + m * m * m;
}

}  // namespace

double cubicBezier(double x1, double y1, double x2, double y2, double t) {
  t = clamp01(t);
  if (t == 0.0 || t == 1.0) return t;
  // Bisection on the x polynomial, which is monotonic for x1, x2 in [0, 1].
  double lo = 0, hi = 1, m = t;
  // Time is the curve's x, not its parameter, so the parameter m that gives x = t is searched for
  // first and y is read there. Sixty halvings bound the loop; the tolerance normally ends it
  // earlier.
  for (int i = 0; i < 60; ++i) {
    m = (lo + hi) / 2;
    double x = bez(x1, x2, m);
    if (std::abs(x - t) < 1e-9) break;
    (x < t ? lo : hi) = m;
  }
  return bez(y1, y2, m);
}

double transform(Curve curve, double t) {
  t = clamp01(t);
  if (curve == Curve::linear) return t;
  auto b = bezierOf(curve);
  return cubicBezier(b.x1, b.y1, b.x2, b.y2, t);
}

double flipped(Curve curve, double t) { return 1.0 - transform(curve, 1.0 - clamp01(t)); }

double interval(double begin, double end, double t, Curve curve) {
  // An empty or reversed stretch becomes a step at begin, which also avoids dividing by zero: with
  // 0.2 and 0.2, t = 0.1 gives 0 and t = 0.2 gives 1.
  if (end <= begin) return clamp01(t) < begin ? 0.0 : 1.0;
  double u = clamp01((t - begin) / (end - begin));
  if (u == 0.0 || u == 1.0) return u;
  return transform(curve, u);
}

int motionDuration(int ms, bool disableAnimations) { return disableAnimations ? 0 : ms; }

FadeSlide fadeSlideEnter(double t, double distance, bool horizontal) {
  double remaining = 1.0 - transform(Curve::emphasizedDecelerate, t);
  double opacity = interval(0.0, 0.25, t);
  if (horizontal) return {opacity, -distance * remaining, 0.0};
  return {opacity, 0.0, distance * remaining};
}

FadeScale fadeScaleEnter(double t) {
  return {interval(0.0, 0.3, t), 0.7 + 0.3 * transform(Curve::legacyDecelerate, t)};
}

PopupMotion popupEnter(double t) {
  double back = transform(Curve::easeOutBack, t);
  // While the scale overshoots, the slide changes sign: a scale of 1.05 gives slideY = 0.001,
  // slightly below the resting place.
  return {transform(Curve::easeOut, t), back, -0.02 * (1.0 - back)};
}

namespace {
// The displacement from the end, y(t) = e^(-z w t) (A cos(wd t) + B sin(wd t)), for an
// under-damped spring; the critically and over-damped cases use their own closed forms.
struct SpringTerms {
  double decay, wd, a, b;
  int kind;  // 0 under-damped, 1 critically damped, 2 over-damped
  double r1, r2, c1, c2;
};
// Picks the constants so that the displacement starts at from - to and its speed at velocity. The
// defaults give w0 = 14.14, zeta = 0.6, decay = 8.49, wd = 11.31, a = -1 and b = (5 - 8.49) /
// 11.31 = -0.31. Mass and stiffness must be positive for the roots and divisions to hold.
SpringTerms termsOf(const Spring& s) {
  const double w0 = std::sqrt(s.stiffness / s.mass);
  const double zeta = s.damping / (2 * std::sqrt(s.stiffness * s.mass));
  const double y0 = s.from - s.to;
  const double v0 = s.velocity;
  SpringTerms t{};
  if (zeta < 1) {
    t.kind = 0;
    t.decay = zeta * w0;
    t.wd = w0 * std::sqrt(1 - zeta * zeta);
    t.a = y0;
    t.b = (v0 + t.decay * y0) / t.wd;
  } else if (zeta == 1) {
    t.kind = 1;
    t.decay = w0;
    t.a = y0;
    t.b = v0 + w0 * y0;
  } else {
    t.kind = 2;
    const double root = w0 * std::sqrt(zeta * zeta - 1);
    t.r1 = -zeta * w0 + root;
    t.r2 = -zeta * w0 - root;
    // Solves c1 + c2 = y0 together with c1 * r1 + c2 * r2 = v0.
    t.c2 = (v0 - t.r1 * y0) / (t.r2 - t.r1);
    t.c1 = y0 - t.c2;
  }
  return t;
}
}  // namespace

double Spring::x(double s) const {
  const SpringTerms t = termsOf(*this);
  double y = 0;
  if (t.kind == 0) {
    y = std::exp(-t.decay * s) * (t.a * std::cos(t.wd * s) + t.b * std::sin(t.wd * s));
  } else if (t.kind == 1) {
    y = std::exp(-t.decay * s) * (t.a + t.b * s);
  } else {
    y = t.c1 * std::exp(t.r1 * s) + t.c2 * std::exp(t.r2 * s);
  }
  return to + y;
}

// The exact time derivative of x(), branch by branch, so a change to a formula there needs its
// counterpart here.
double Spring::dx(double s) const {
  const SpringTerms t = termsOf(*this);
  if (t.kind == 0) {
    const double e = std::exp(-t.decay * s), c = std::cos(t.wd * s), n = std::sin(t.wd * s);
    return e * ((t.b * t.wd - t.a * t.decay) * c - (t.a * t.wd + t.b * t.decay) * n);
  }
  if (t.kind == 1) {
    const double e = std::exp(-t.decay * s);
    return e * (t.b - t.decay * (t.a + t.b * s));
  }
  return t.c1 * t.r1 * std::exp(t.r1 * s) + t.c2 * t.r2 * std::exp(t.r2 * s);
}

bool Spring::isDone(double s) const {
  // Both tests are needed: an under-damped spring passes through its end at speed, where the
  // distance alone would count as finished.
  return std::abs(x(s) - to) < tolerance && std::abs(dx(s)) < tolerance;
}

}  // namespace velora::widgets
